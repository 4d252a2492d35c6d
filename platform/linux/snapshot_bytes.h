// The bytes of a snapshot device: a copy-on-write snapshot is a point-in-time
// copy. A chunk whose old bytes were saved before a write reads from the diff
// area, every other chunk from the volume itself, under the machine write
// lock held shared so that no write lands in the middle of a read. A failed
// snapshot (its old bytes could not be saved: its map's flag, or its entry in
// the index when a writer could not open its area) or a released one fails
// every read as a device that has been removed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/diff_area.h"
#include "platform/linux/machine_lock.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/shared_counter.h"
#include "platform/linux/vss_machine.h"
#include "platform/ntfs.h"

namespace platform::host {

class SnapshotBytes : public ByteSource {
 public:
  static Result<std::shared_ptr<SnapshotBytes>> open(const std::filesystem::path& root,
                                                     const std::string& object);
  std::uint64_t size() const override { return area_->length(); }
  Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) override;

 private:
  SnapshotBytes(const std::filesystem::path& root, std::string object, std::unique_ptr<DiffArea> area);
  // Whether the index lists the snapshot as live; read again only when the
  // snapshots changed. Under the machine write lock.
  bool live();

  MachineLockFile lock_;
  SnapshotStore store_;
  std::string object_;
  CounterWatch generation_;
  bool live_ = true;
  std::unique_ptr<DiffArea> area_;
};

// The readable bytes of a volume or of a snapshot device.
Result<std::shared_ptr<ByteSource>> openReadable(const std::filesystem::path& root, const MachineVolume& v);

}  // namespace platform::host
