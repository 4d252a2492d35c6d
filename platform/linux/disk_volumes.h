// The volumes that lie on one disk, kept from one write to the next: they are
// enumerated again only when a write may have changed them (it touched bytes
// outside every partition of the disk, where its partition tables are) or the
// machine's volume configuration changed (volumes.d or disks/ changed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/machine_volumes.h"

namespace platform::host {

class DiskVolumes {
 public:
  DiskVolumes(std::filesystem::path root, std::uint32_t disk) : root_(std::move(root)), disk_(disk) {}

  // The volumes with an extent on the disk, after a write of `length` bytes
  // at `offset` of the disk.
  const std::vector<MachineVolume>& after(std::uint64_t offset, std::uint64_t length);

 private:
  struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t mtime = 0;
    bool operator!=(const Stamp& o) const { return inode != o.inode || mtime != o.mtime; }
  };
  Stamp stamp(const char* dir) const;
  bool insidePartition(std::uint64_t offset, std::uint64_t length) const;

  std::filesystem::path root_;
  std::uint32_t disk_;
  std::optional<std::vector<MachineVolume>> volumes_;
  Stamp volumesDir_, disksDir_;
};

}  // namespace platform::host
