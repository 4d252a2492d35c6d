// The bytes of a snapshot device: a copy-on-write snapshot is a point-in-time
// copy. A chunk whose old bytes were saved before a write reads from the diff
// area, every other chunk from the volume itself, under the machine write
// lock held shared so that no write lands in the middle of a read. A failed
// snapshot (its old bytes could not be saved) fails every read as a device
// that has been removed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/diff_area.h"
#include "platform/linux/machine_lock.h"
#include "platform/linux/machine_volumes.h"
#include "platform/ntfs.h"

namespace platform::host {

class SnapshotBytes : public ByteSource {
 public:
  static Result<std::shared_ptr<SnapshotBytes>> open(const std::filesystem::path& root,
                                                     const std::string& object);
  std::uint64_t size() const override { return area_->length(); }
  Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) override;

 private:
  SnapshotBytes(const std::filesystem::path& root, std::unique_ptr<DiffArea> area)
      : lock_(root), area_(std::move(area)) {}
  MachineLockFile lock_;
  std::unique_ptr<DiffArea> area_;
};

// The readable bytes of a volume or of a snapshot device.
Result<std::shared_ptr<ByteSource>> openReadable(const std::filesystem::path& root, const MachineVolume& v);

}  // namespace platform::host
