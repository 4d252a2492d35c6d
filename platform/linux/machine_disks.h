// The physical drives of the machine root: <root>/disks/<n>.img (sparse
// image) with an optional <n>.conf:
//   media = fixed | removable | unknown
//   ready = yes | no
//   sectorSize = 512 | 4096   (a block device without it: its own)
//   device = /dev/...        (a real block device instead of the image)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/host_file.h"
#include "platform/linux/partition_tables.h"
#include "platform/storage.h"

namespace platform::host {

struct MachineDisk {
  std::uint32_t number = 0;
  std::filesystem::path path;  // the image or the block device
  Media media = Media::Fixed;
  bool ready = true;
  std::uint32_t sectorSize = 512;

  // Reads from the opened image for the partition-table code.
  static ByteReader reader(const HostFile& file);
};

std::filesystem::path diskImage(const std::filesystem::path& root, std::uint32_t n);
std::filesystem::path diskConf(const std::filesystem::path& root, std::uint32_t n);

// The drive n, when its image (or its conf's device) exists.
std::optional<MachineDisk> findDisk(const std::filesystem::path& root, std::uint32_t n);
// Every drive, ascending.
std::vector<MachineDisk> listDisks(const std::filesystem::path& root);

// The number of "\\.\PHYSICALDRIVE<n>" (any case), or none.
std::optional<std::uint32_t> parseDiskName(const std::string& name);

}  // namespace platform::host
