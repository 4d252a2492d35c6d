#include "net/atomic_file.h"

#include "platform/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode)
    : target(std::move(target)), mode(mode) {}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::fail() {
  platform::setLastError(platform::fromErrno(errno));
  return false;
}

void AtomicFile::discard() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!temporary.empty()) ::unlink(temporary.c_str());
  temporary.clear();
}

bool AtomicFile::open() {
  // A short name of its own, so that a target name of any allowed length
  // still leaves room; beside the target, so that the rename stays atomic.
  std::string name = (target.parent_path() / ".kestrad-XXXXXX").string();
  fd = ::mkstemp(&name[0]);
  if (fd < 0) return fail();
  temporary = name;
  if (::fchmod(fd, mode) != 0) return fail();
  return true;
}

bool AtomicFile::write(const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < count;) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFile::commit() {
  if (::fsync(fd) != 0) return fail();
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail();
  temporary.clear();
  return true;
}
