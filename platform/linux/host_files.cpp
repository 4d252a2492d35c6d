/*
 * File helpers over raw descriptors: whole reads, replacement through a temporary file and rename,
 * appends, and flock locks on files in a locks directory under a root. Each write loops until
 * every byte is written, retrying on EINTR.
 */
#include "platform/linux/host_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform::host {

namespace {
Status writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure(fromErrno(errno));
    done += static_cast<std::size_t>(n);
  }
  return Status::success();
}
}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::failure(fromErrno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Code c = fromErrno(errno);
      ::close(fd);
      return Result<std::string>::failure(c);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status replaceFile(const std::filesystem::path& path, const std::string& content) {
  // The process id in the temporary name keeps concurrent replacements by different processes off
  // each other's file.
  const std::filesystem::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::failure(fromErrno(errno));
  Status s = writeAll(fd, content);
  // fsync before rename makes the new content durable before it replaces the old. On any failure
  // the temporary file is removed and the original is left as it was.
  if (s && ::fsync(fd) != 0) s = Status::failure(fromErrno(errno));
  ::close(fd);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Status::failure(fromErrno(errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

Status appendFile(const std::filesystem::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Status::failure(fromErrno(errno));
  Status s = writeAll(fd, content);
  ::close(fd);
  return s;
}

std::filesystem::path lockFile(const std::filesystem::path& root, const std::string& name) {
  std::error_code ec;
  // Errors are ignored here; a missing directory then shows up as the lock's open failure.
  std::filesystem::create_directories(root / "locks", ec);
  return root / "locks" / name;
}

FileLock::FileLock(const std::filesystem::path& path, bool exclusive) {
  // O_CREAT lets the first locker create the file; the flock is held on this descriptor until the
  // destructor closes it.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    status_ = Status::failure(fromErrno(errno));
    return;
  }
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    // On failure status_ keeps the error and the descriptor is closed, so the object holds no
    // lock.
    status_ = Status::failure(fromErrno(errno));
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::host
