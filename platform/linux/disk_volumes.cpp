/*
 * Keeps the list of volumes with an extent on one disk across writes. It enumerates again only
 * when the volumes.d or disks directory under the root has a new inode or modification time, or
 * when a write is not wholly inside one partition extent on this disk.
 */
#include "platform/linux/disk_volumes.h"

#include <sys/stat.h>

namespace platform::host {

DiskVolumes::Stamp DiskVolumes::stamp(const char* dir) const {
  struct stat st {};
  if (::stat((root_ / dir).c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool DiskVolumes::insidePartition(std::uint64_t offset, std::uint64_t length) const {
  for (const auto& v : *volumes_)
    for (const auto& e : v.extents)
      if (v.partition && e.disk == disk_ && offset >= e.offset && offset + length <= e.offset + e.length)
        return true;
  return false;
}

const std::vector<MachineVolume>& DiskVolumes::after(std::uint64_t offset, std::uint64_t length) {
  const Stamp volumesDir = stamp("volumes.d"), disksDir = stamp("disks");
  if (!volumes_ || volumesDir != volumesDir_ || disksDir != disksDir_ || !insidePartition(offset, length)) {
    std::vector<MachineVolume> mine;
    for (auto& v : enumerateVolumes(root_))
      for (const auto& e : v.extents)
        if (e.disk == disk_) {
          // The break adds a volume once, even when several of its extents lie on this disk.
          mine.push_back(std::move(v));
          break;
        }
    volumes_ = std::move(mine);
    volumesDir_ = volumesDir;
    disksDir_ = disksDir;
  }
  return *volumes_;
}

}  // namespace platform::host
