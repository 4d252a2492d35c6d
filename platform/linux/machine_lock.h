// The machine write lock: a flock on <root>/locks/writes.lock. Every write
// of the machine's bytes (machine_writer.h), every change record fed to the
// change-tracking device and every snapshot's creation and release hold it
// exclusively; a read through a snapshot device holds it shared, so that no
// write lands in the middle of it, and a snapshot and the change queue agree.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/error.h"
#include "platform/platform.h"

namespace platform::host {

// The lock's file, opened once for the many holds of a handle. Locks held
// through two files exclude each other, in one process as in two; one file
// is not for two threads at once.
class MachineLockFile {
 public:
  explicit MachineLockFile(const std::filesystem::path& root = machineRoot());
  MachineLockFile(const MachineLockFile&) = delete;
  MachineLockFile& operator=(const MachineLockFile&) = delete;
  ~MachineLockFile();

  // The file could not be opened when fd() < 0 (errno in error()).
  int fd() const { return fd_; }
  Code error() const { return error_; }

 private:
  Code error_ = 0;
  int fd_ = -1;
};

class MachineWriteLock {
 public:
  // Exclusive, through a file of its own.
  explicit MachineWriteLock(const std::filesystem::path& root = machineRoot());
  explicit MachineWriteLock(const MachineLockFile& file, bool exclusive = true);
  MachineWriteLock(const MachineWriteLock&) = delete;
  MachineWriteLock& operator=(const MachineWriteLock&) = delete;
  ~MachineWriteLock();

  // False when the lock file could not be opened or locked (errno in error()).
  bool held() const { return fd_ >= 0; }
  Code error() const { return error_; }

 private:
  void take(const MachineLockFile& file, bool exclusive);

  std::unique_ptr<MachineLockFile> own_;
  Code error_ = 0;
  int fd_ = -1;
};

}  // namespace platform::host
