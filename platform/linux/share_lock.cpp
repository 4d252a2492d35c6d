/*
 * Takes a per-handle flock on <root>/locks/<device>.lock without waiting: exclusive for
 * Share::None, shared otherwise. The lock lasts as long as the descriptor the ShareLock owns, so
 * release, destruction or a move-assignment over it ends the lock.
 */
#include "platform/linux/share_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::host {

ShareLock& ShareLock::operator=(ShareLock&& o) noexcept {
  if (this != &o) {
    // Drops any lock this object already holds before taking over the other's descriptor; the
    // self-check keeps a self-move from closing its own lock.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<ShareLock> ShareLock::acquire(const std::filesystem::path& root, const std::string& device,
                                     Share share) {
  std::filesystem::path dir = root / "locks";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / (device + ".lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Result<ShareLock>::failure(fromErrno(errno));
  int mode = (share == Share::None ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, mode) != 0) {
    if (errno == EINTR) continue;
    // Only a lock held by another handle (EWOULDBLOCK) becomes SharingViolation; any other error
    // keeps its errno code.
    Code c = errno == EWOULDBLOCK ? err::SharingViolation : fromErrno(errno);
    ::close(fd);
    return Result<ShareLock>::failure(c);
  }
  return ShareLock(fd);
}

void ShareLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::host
