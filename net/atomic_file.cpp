#include "net/atomic_file.h"

#include "net/file_util.h"
#include "platform/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace {

// Temporary names tried before giving up on a directory full of them.
constexpr int nameAttempts = 100;

// A short name of its own, so that a target name of any allowed length still
// leaves room.
std::string temporaryName() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = ".kestrad-";
  for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target, mode_t mode)
    : directoryPath(target.parent_path().empty() ? "." : target.parent_path()),
      name(target.filename().string()),
      mode(mode) {}

AtomicFile::AtomicFile(int directory, std::string name, mode_t mode)
    : directory(directory), name(std::move(name)), mode(mode) {}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::fail() {
  platform::setLastError(platform::fromErrno(errno));
  return false;
}

void AtomicFile::discard() {
  file.reset();
  if (!temporary.empty()) ::unlinkat(directory, temporary.c_str(), 0);
  temporary.clear();
}

bool AtomicFile::open() {
  if (directory < 0) {
    ownDirectory = Descriptor(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!ownDirectory) return fail();
    directory = ownDirectory.get();
  }
  // Beside the target, so that the rename stays atomic. A file opened by
  // path has no name first, so a stop before the commit leaves nothing
  // behind; one in a caller's directory keeps a name the caller can check.
  if (ownDirectory) {
    file = Descriptor(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file) {
      unnamed = true;
      return ::fchmod(file.get(), mode) == 0 || fail();
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail();
  }
  // Else a fresh name that nothing else holds, never a link.
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    const std::string candidate = temporaryName();
    file = Descriptor(::openat(directory, candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      temporary = candidate;
      return ::fchmod(file.get(), mode) == 0 || fail();
    }
    if (errno != EEXIST) return fail();
  }
  return fail();
}

bool AtomicFile::write(const void* data, std::size_t count) {
  return FileUtil::writeAll(file.get(), data, count) || fail();
}

bool AtomicFile::linkIn(const std::string& to) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  return ::linkat(AT_FDCWD, self, directory, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool AtomicFile::flush() { return ::fsync(file.get()) == 0 || fail(); }

bool AtomicFile::commit() {
  struct stat written {};
  if (::fstat(file.get(), &written) != 0 || !flush()) return fail();
  // An unnamed file takes a fresh name first, as the rename below moves names.
  for (int attempt = 0; unnamed && temporary.empty(); ++attempt) {
    const std::string candidate = temporaryName();
    if (linkIn(candidate)) temporary = candidate;
    else if (errno != EEXIST || attempt + 1 == nameAttempts) return fail();
  }
  if (file.reset() != 0) return fail();
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) return fail();
  temporary.clear();
  // The rename moves whatever holds the temporary name by then.
  struct stat placed {};
  if (::fstatat(directory, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  replacedMeanwhile = placed.st_dev != written.st_dev || placed.st_ino != written.st_ino;
  return !replacedMeanwhile;
}

bool AtomicFile::commitNew() {
  if (!flush()) return false;
  if (unnamed) {
    if (!linkIn(name)) return fail();
    unnamed = false;
    return file.reset() == 0 || fail();
  }
  if (file.reset() != 0) return fail();
  if (::renameat2(directory, temporary.c_str(), directory, name.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag: a link fails as well on a name taken.
    if (errno != EINVAL || ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0) != 0)
      return fail();
    ::unlinkat(directory, temporary.c_str(), 0);
  }
  temporary.clear();
  return true;
}
