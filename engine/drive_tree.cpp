#include "engine/drive_tree.h"

#include "engine/restore_path.h"
#include "winutil/exceptions.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Opens of one name that changes under the walk, before it gives up.
constexpr int stepAttempts = 10;

// Cleared once the kernel says it has no openat2.
std::atomic<bool> beneathAvailable{true};

platform::Status failure(int e) { return platform::Status::failure(platform::fromErrno(e)); }

}  // namespace

DriveTree::DriveTree(const std::filesystem::path& path) {
  // The machine's directory above the root is trusted; the root itself is
  // not followed when it is a link.
  root = Descriptor(::open(path.c_str(), directoryFlags));
  if (!root && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    root = Descriptor(::open(path.c_str(), directoryFlags));
  }
  if (!root)
    throw winutil::AgentException("Cannot open the drive's root " + path.string() + ": " + std::strerror(errno),
                                  WINUTIL_LOCATION);
  rootMount = mountOf(root.get());
}

DriveTree::Mount DriveTree::mountOf(int directory) {
  struct statx info {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0)
    return {makedev(info.stx_dev_major, info.stx_dev_minor), (info.stx_mask & STATX_MNT_ID) ? info.stx_mnt_id : 0};
  struct stat plain {};
  ::fstat(directory, &plain);
  return {plain.st_dev, 0};
}

platform::Result<Descriptor> DriveTree::step(int at, const std::string& name, bool make) {
  int e = ENOENT;
  for (int attempt = 0; attempt < stepAttempts; ++attempt) {
    const int fd = ::openat(at, name.c_str(), directoryFlags);
    if (fd >= 0) return Descriptor(fd);
    e = errno;
    if (e == ENOENT) {
      if (!make) return Descriptor();
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return failure(errno);
      continue;
    }
    if (e != ELOOP && e != ENOTDIR) return failure(e);
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode)) throw restore_path::Refused(restore_path::Refusal::link);
      if (!S_ISDIR(info.st_mode)) return failure(e);
    }
    // It changed since the open: a directory now, or gone. Look again.
  }
  return failure(e);
}

Descriptor DriveTree::openBeneath(const std::vector<std::string>& names) const {
  if (!beneathAvailable.load(std::memory_order_relaxed)) return Descriptor();
  std::string joined = names.empty() ? "." : "";
  for (const std::string& name : names) joined += (joined.empty() ? "" : "/") + name;
  open_how how{};
  how.flags = directoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, root.get(), joined.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) beneathAvailable = false;
  return Descriptor(static_cast<int>(fd));
}

platform::Result<Descriptor> DriveTree::directory(const std::vector<std::string>& names, bool make) const {
  // The one call answers the common case; any refusal of it is settled by
  // the walk below, which knows why.
  if (Descriptor whole = openBeneath(names)) return whole;
  Descriptor current;
  for (const std::string& name : names) {
    platform::Result<Descriptor> next = step(current ? current.get() : root.get(), name, make);
    if (!next || !next.value()) return next;
    // A mount point below the root leads elsewhere, as a link does.
    if (!(mountOf(next.value().get()) == rootMount)) throw restore_path::Refused(restore_path::Refusal::link);
    current = std::move(next.value());
  }
  if (current) return current;
  const int fd = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  return Descriptor(fd);
}
