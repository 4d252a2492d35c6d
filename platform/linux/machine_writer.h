// The one way to write the machine's bytes (disk images, volume pieces):
// under the machine write lock, first saves, for every live snapshot whose
// volume the write overlaps, the old bytes of each chunk the snapshot has
// not saved yet, then records the change, then writes. A snapshot whose old
// bytes cannot be saved is marked failed, with the snapshot driver's event in
// the Application log, and the write goes on; a write that cannot mark a
// snapshot failed fails.
//
// The lock file is opened once, and the live snapshots are reloaded only
// when their shared generation counter moved (a snapshot was taken or
// released). Not for two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/diff_area.h"
#include "platform/linux/fault_table.h"
#include "platform/linux/machine_lock.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/shared_counter.h"

namespace platform::host {

class MachineWriter {
 public:
  explicit MachineWriter(std::filesystem::path root);

  // Gets the range of the target about to be written, under the lock.
  using Record = std::function<void(std::uint64_t offset, std::uint64_t length)>;

  // Several writes under one hold of the lock.
  class Hold {
   public:
    explicit Hold(MachineWriter& writer) : writer_(writer), lock_(writer.lock_) {}
    // The lock's error, if it could not be taken.
    Status status() const { return lock_.held() ? Status::success() : Status::failure(lock_.error()); }
    Result<std::size_t> write(VolumeBytes& target, std::uint64_t offset, const std::uint8_t* buf,
                              std::size_t count, const Record& record = nullptr);

   private:
    MachineWriter& writer_;
    MachineWriteLock lock_;
  };

  Result<std::size_t> write(VolumeBytes& target, std::uint64_t offset, const std::uint8_t* buf,
                            std::size_t count, const Record& record = nullptr) {
    return Hold(*this).write(target, offset, buf, count, record);
  }

  // The name of the generation counter of the live snapshots in <root>/locks.
  static const char* generationName() { return "snapshots.gen"; }

 private:
  struct Live {
    std::string device, volume;
    std::unique_ptr<DiffArea> area;
  };
  Status refresh();
  void preserve(Live& snapshot, const VolumeBytes::Span& span);

  std::filesystem::path root_;
  MachineLockFile lock_;
  CounterWatch generation_;
  FaultTable faults_;
  std::vector<Live> live_;
};

}  // namespace platform::host
