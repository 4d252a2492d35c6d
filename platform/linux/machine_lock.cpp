#include "platform/linux/machine_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/host_files.h"

namespace platform::host {

MachineWriteLock::MachineWriteLock(const std::filesystem::path& root) {
  const std::filesystem::path file = lockFile(root, "writes.lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = fromErrno(errno);
    return;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = fromErrno(errno);
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

MachineWriteLock::~MachineWriteLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace platform::host
