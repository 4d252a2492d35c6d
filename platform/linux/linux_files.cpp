/*
 * Applies file times on Linux. Times in 100-nanosecond ticks since 1601 are converted to timespec
 * and set as access and write times with futimens. The creation time is stored as an 8-byte
 * little-endian extended attribute, and a failure to store it is ignored.
 */
#include "platform/linux/linux_files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t epochDifference = 11644473600ULL;
// One tick is 100 nanoseconds.
constexpr std::uint64_t ticksPerSecond = 10000000ULL;

// Times before 1970 clamp to the epoch.
timespec toTimespec(std::uint64_t fileTime) {
  timespec t{};
  const std::uint64_t seconds = fileTime / ticksPerSecond;
  if (seconds < epochDifference) return t;
  t.tv_sec = static_cast<time_t>(seconds - epochDifference);
  // The remaining ticks times 100 give the nanoseconds; for example, 5 leftover ticks become 500
  // ns.
  t.tv_nsec = static_cast<long>((fileTime % ticksPerSecond) * 100);
  return t;
}

}  // namespace

Status LinuxFiles::setTimes(int descriptor, const FileTimes& times) {
  const timespec both[2] = {toTimespec(times.accessed), toTimespec(times.written)};
  if (::futimens(descriptor, both) != 0) return Status::failure(fromErrno(errno));
  unsigned char bytes[8];
  // Least significant byte first.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(times.created >> (8 * i));
  // File systems without user attributes keep no creation time.
  (void)::fsetxattr(descriptor, creationTimeAttribute, bytes, sizeof bytes, 0);
  return Status::success();
}

}  // namespace platform
