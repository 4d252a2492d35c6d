/*
 * Wraps a POSIX descriptor with move-only ownership, closing it on destruction or move assignment.
 * Positioned reads and writes loop over pread and pwrite until the whole count is done, retrying
 * on EINTR. Size and sector queries use block-device ioctls when fstat shows a block device.
 */
#include "platform/linux/host_file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::host {

HostFile& HostFile::operator=(HostFile&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held before taking the other's; the other is left at -1 so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

HostFile::~HostFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HostFile> HostFile::open(const std::filesystem::path& path, bool writable) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Result<HostFile>::failure(fromErrno(errno));
  return HostFile(fd);
}

bool HostFile::isBlockDevice() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode);
}

HostFile::Identity HostFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  // A block device is named by its device number with inode 0, so different device nodes for one
  // disk compare equal.
  if (S_ISBLK(st.st_mode)) return {static_cast<std::uint64_t>(st.st_rdev), 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::uint32_t HostFile::logicalSectorSize() const {
  int bytes = 0;
  // Gives 0 for a file and for any ioctl failure or nonpositive answer.
  if (!isBlockDevice() || ::ioctl(fd_, BLKSSZGET, &bytes) != 0 || bytes <= 0) return 0;
  return static_cast<std::uint32_t>(bytes);
}

Result<std::uint64_t> HostFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Result<std::uint64_t>::failure(fromErrno(errno));
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t bytes = 0;
    // A block device's st_size does not give its length, so BLKGETSIZE64 is asked instead.
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0)
      return Result<std::uint64_t>::failure(fromErrno(errno));
    return bytes;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> HostFile::readAt(std::uint64_t offset, std::uint8_t* buf,
                                     std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::size_t>::failure(fromErrno(errno));
    }
    // pread returning 0 means end of file, so the count returned is short only there.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> HostFile::writeAt(std::uint64_t offset, const std::uint8_t* buf,
                                      std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::size_t>::failure(fromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace platform::host
