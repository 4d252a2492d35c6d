#include "platform/linux/change_feed.h"

#include "platform/linux/kv_device_dir.h"
#include "platform/platform.h"

namespace platform {

namespace {
// "\\?\Volume{g}\" or "\\?\Volume{g}" -> "\??\Volume{g}"
std::string driverVolumeName(const std::string& volumeName) {
  std::string name = volumeName;
  if (!name.empty() && name.back() == '\\') name.pop_back();
  if (name.compare(0, 4, "\\\\?\\") == 0) name[1] = '?';
  return name;
}
}  // namespace

void recordVolumeWrite(const std::string& volumeName, std::uint64_t byteOffset,
                       std::uint64_t length, std::uint32_t bytesPerSector) {
  // Drops empty writes, a zero sector size and ranges that wrap past 2^64.
  if (length == 0 || bytesPerSector == 0 || byteOffset + length < byteOffset) return;
  try {
    KvDeviceDir device(KvDeviceDir::in(machineRoot()));
    const std::uint64_t first = byteOffset / bytesPerSector;
    // The last sector holds the final byte: offset 1000, length 100, 512-byte sectors gives
    // sectors 1 to 2, count 2.
    const std::uint64_t last = (byteOffset + length - 1) / bytesPerSector;
    device.recordWrite(driverVolumeName(volumeName), first, last - first + 1);
  } catch (...) {
    // A driver that cannot queue a record does not fail the write.
  }
}

}  // namespace platform
