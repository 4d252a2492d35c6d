// A volume of the machine that knows where it lies: its physical disk, its
// partition index there and the device ID the backup server addresses it by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume/volume.h"

namespace winutil {
class Disk;
}

class DiskVolume : public Volume {
 public:
  // The disk number of a volume that is not exactly one partition of one disk.
  static constexpr std::int32_t noDisk = 9999;

  explicit DiskVolume(const std::wstring& name);

  // Enumerates afresh on every call, in the system's order.
  static std::vector<std::shared_ptr<DiskVolume>> getAllDiskVolumes();
  static std::shared_ptr<DiskVolume> getDiskVolumesWithID(const std::string& id);
  static std::vector<std::shared_ptr<DiskVolume>> getDiskVolumesOnDisk(std::uint32_t diskNumber);
  static std::vector<std::shared_ptr<DiskVolume>> getDiskVolumesOnDisk(
      const std::shared_ptr<winutil::Disk>& disk);

  std::int32_t getDiskNumber() const { return diskNumber; }
  std::int32_t getPartitionIndex() const { return partitionIndex; }

 private:
  // Finds the layout entry of a single-extent volume; false when none.
  bool locatePartition(const platform::Extent& extent);

  std::int32_t diskNumber = noDisk;
  std::int32_t partitionIndex = 0;
};
