// The machine write lock: an exclusive flock on <root>/locks/writes.lock.
// Every volume and disk write through the storage layer, every change
// record fed to the change-tracking device and every snapshot copy runs
// under it, so that a snapshot and the change queue agree.
#pragma once

#include <filesystem>

#include "platform/error.h"
#include "platform/platform.h"

namespace platform::host {

class MachineWriteLock {
 public:
  explicit MachineWriteLock(const std::filesystem::path& root = machineRoot());
  MachineWriteLock(const MachineWriteLock&) = delete;
  MachineWriteLock& operator=(const MachineWriteLock&) = delete;
  ~MachineWriteLock();

  // False when the lock file could not be opened or locked (errno in error()).
  bool held() const { return fd_ >= 0; }
  Code error() const { return error_; }

 private:
  Code error_ = 0;
  int fd_ = -1;
};

}  // namespace platform::host
