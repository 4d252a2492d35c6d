// The volumes of the machine root, derived at every call from the partition
// tables of the ready disks (each MBR entry that describes a volume, each
// GPT entry), then the explicit volumes of <root>/volumes.d/*.conf by file
// name:
//   guid = {xxxxxxxx-...}
//   extents = <disk>:<offset>:<length>,...     (bytes; spanned or dynamic)
//   image = <host file>                        (instead of extents)
//   kind = fixed | removable | optical
// Snapshot devices "\\?\GLOBALROOT\Device\<Name>" are the live snapshots
// with a diff area in <root>/snapshots (diff_area.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/host_file.h"
#include "platform/ntfs.h"
#include "platform/storage.h"

namespace platform::host {

// A piece of a volume's bytes in a host file.
struct Segment {
  std::filesystem::path file;
  std::uint64_t fileOffset = 0;
  std::uint64_t length = 0;
};

struct MachineVolume {
  std::string guid;    // "{...}" lower case; empty for a snapshot device
  std::string device;  // "\\?\Volume{guid}" or the snapshot device name
  std::string snapshot;  // a snapshot device's object name, else empty
  std::vector<Extent> extents;
  std::vector<Segment> segments;  // in volume order; none for a snapshot device
  DriveKind kind = DriveKind::Fixed;
  std::uint32_t sectorSize = 512;
  bool partition = false;  // derived from a partition table

  // "\\?\Volume{guid}\".
  std::string guidPath() const;
  std::uint64_t length() const;
  // The parts of the volume, as [from, to) volume offsets in volume order,
  // that `length` bytes at `offset` of disk `disk` hold.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOnDisk(std::uint32_t disk, std::uint64_t offset,
                                                                    std::uint64_t length) const;
  // The name of its share-lock file under <root>/locks.
  std::string lockName() const;
};

std::vector<MachineVolume> enumerateVolumes(const std::filesystem::path& root);
// A volume by "\\?\Volume{guid}" (any number of trailing backslashes, any
// case) or a snapshot device by its name.
std::optional<MachineVolume> findVolume(const std::filesystem::path& root,
                                        const std::string& name);

std::string snapshotPrefix();  // "\\?\GLOBALROOT\Device\"

// The bytes of a volume through its segments; reads past the end are short.
class VolumeBytes : public ByteSource {
 public:
  static Result<std::shared_ptr<VolumeBytes>> open(const std::vector<Segment>& segments,
                                                    bool writable);
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) override;

  // A part of a range in one host file.
  struct Span {
    HostFile::Identity file;
    std::uint64_t fileOffset = 0, length = 0;
  };
  // The host pieces a range covers, in volume order.
  std::vector<Span> spans(std::uint64_t offset, std::size_t count) const;
  // The parts of the volume, as [from, to) offsets, that a host span holds.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOf(const Span& span) const;

 private:
  // Writes go through MachineWriter, which preserves what live snapshots
  // still need first.
  friend class MachineWriter;
  Result<std::size_t> writeAt(std::uint64_t offset, const std::uint8_t* buf, std::size_t count);

  struct Piece {
    std::shared_ptr<HostFile> file;
    HostFile::Identity identity;
    std::uint64_t fileOffset, start, length;
  };
  template <class Fn>
  Result<std::size_t> each(std::uint64_t offset, std::size_t count, Fn fn);
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

}  // namespace platform::host
