/*
 * Opens the shared lock file, creating it if needed, and takes flock holds on it. A
 * MachineLockFile keeps the descriptor or the open error; a MachineWriteLock owns a file of its
 * own or borrows one, blocks until it is granted, and unlocks when destroyed.
 */
#include "platform/linux/machine_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/host_files.h"

namespace platform::host {

MachineLockFile::MachineLockFile(const std::filesystem::path& root) {
  const std::filesystem::path file = lockFile(root, "writes.lock");
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The error is kept so that take can report it.
  if (fd_ < 0) error_ = fromErrno(errno);
}

MachineLockFile::~MachineLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

MachineWriteLock::MachineWriteLock(const std::filesystem::path& root)
    : own_(std::make_unique<MachineLockFile>(root)) {
  take(*own_, true);
}

MachineWriteLock::MachineWriteLock(const MachineLockFile& file, bool exclusive) {
  take(file, exclusive);
}

void MachineWriteLock::take(const MachineLockFile& file, bool exclusive) {
  if (file.fd() < 0) {
    error_ = file.error();
    return;
  }
  // flock blocks until granted; a signal interrupts it, so EINTR retries.
  while (::flock(file.fd(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      error_ = fromErrno(errno);
      return;
    }
  }
  // Set only on success, so held() stays false otherwise and the destructor unlocks only a hold it
  // took.
  fd_ = file.fd();
}

MachineWriteLock::~MachineWriteLock() {
  // Only unlocks: closing belongs to the MachineLockFile. An owned file is destroyed after this
  // body, so the unlock comes before the close.
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace platform::host
