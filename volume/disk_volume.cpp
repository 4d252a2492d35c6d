/*
 * Builds a volume that knows its disk and partition by matching its one extent against the
 * partition entries of that disk's layout, giving an ID such as "Disk 2 Partition 1". Any other
 * volume takes its device path as ID and noDisk as disk number. The static finders enumerate every
 * volume afresh on each call and filter by ID or disk number, leaving out volumes whose
 * constructor throws DiskException.
 */
#include "volume/disk_volume.h"

#include "platform/platform.h"
#include "winutil/disk.h"
#include "winutil/exceptions.h"
#include "winutil/wide_text.h"

namespace {
constexpr std::size_t maxVolumeExtents = 60;
constexpr std::size_t maxLayoutEntries = 60;
}  // namespace

DiskVolume::DiskVolume(const std::wstring& volumeName) : Volume(volumeName) {
  auto extents = createFile({})->extents(maxVolumeExtents);
  if (!extents)
    throw winutil::DiskException("Getting Volume extent information failed", true,
                                 WINUTIL_LOCATION);
  // A volume of more than one extent cannot be one partition, so only a single extent is looked
  // up; when that lookup also fails, the fallback below applies.
  if (extents->size() == 1 && locatePartition(extents->front())) return;
  id = deviceName;
  diskNumber = noDisk;
  partitionIndex = 0;
}

bool DiskVolume::locatePartition(const platform::Extent& extent) {
  auto disk = platform::storage().openDisk(winutil::Disk::devicePath(extent.disk),
                                           platform::Access::Read, platform::Share::ReadWrite, {});
  if (!disk) return false;
  auto layout = (*disk)->layout(maxLayoutEntries);
  if (!layout) return false;
  // The index counts only countable entries: with layout entries [uncounted, A, B] and the extent
  // equal to B, partitionIndex is 1.
  std::int32_t counted = 0;
  for (const auto& entry : layout->entries) {
    if (winutil::Disk::isUncountedPartitionType(entry.type)) continue;
    // Offset and length must both match the extent; a partition that only contains it is not
    // taken.
    if (entry.offset == extent.offset && entry.length == extent.length) {
      diskNumber = static_cast<std::int32_t>(extent.disk);
      partitionIndex = counted;
      id = "Disk " + std::to_string(diskNumber) + " Partition " + std::to_string(partitionIndex);
      return true;
    }
    ++counted;
  }
  return false;
}

std::vector<std::shared_ptr<DiskVolume>> DiskVolume::getAllDiskVolumes() {
  std::vector<std::shared_ptr<DiskVolume>> list;
  auto cursor = platform::storage().volumes();
  if (!cursor) return list;
  for (;;) {
    auto path = (*cursor)->next();
    if (!path) {
      // The cursor signals its end as the NoMoreFiles error; any other error throws and drops the
      // volumes found so far.
      if (path.error() != platform::err::NoMoreFiles)
        throw winutil::DiskException("Finding next volume failed", true, WINUTIL_LOCATION);
      break;
    }
    try {
      list.push_back(std::make_shared<DiskVolume>(winutil::widen(*path)));
    } catch (const winutil::DiskException&) {
      // Removable, optical and unreadable volumes are not listed.
    }
  }
  // A failed close throws even after a full enumeration.
  if (!(*cursor)->close())
    throw winutil::DiskException("Closing volume enum failed", true, WINUTIL_LOCATION);
  return list;
}

std::shared_ptr<DiskVolume> DiskVolume::getDiskVolumesWithID(const std::string& id) {
  // The first volume with an equal ID wins, in enumeration order.
  for (auto& volume : getAllDiskVolumes())
    if (volume->getID() == id) return volume;
  throw winutil::DiskException("Unable to find mounted logical disk: " + id, false,
                               WINUTIL_LOCATION);
}

std::vector<std::shared_ptr<DiskVolume>> DiskVolume::getDiskVolumesOnDisk(std::uint32_t number) {
  std::vector<std::shared_ptr<DiskVolume>> onDisk;
  for (auto& volume : getAllDiskVolumes())
    if (static_cast<std::uint32_t>(volume->getDiskNumber()) == number) onDisk.push_back(volume);
  return onDisk;
}

std::vector<std::shared_ptr<DiskVolume>> DiskVolume::getDiskVolumesOnDisk(
    const std::shared_ptr<winutil::Disk>& disk) {
  return getDiskVolumesOnDisk(disk->getNumber());
}
