// One fixed physical disk of the machine ("\\.\PHYSICALDRIVE<n>"): its
// device ID, size and partition-table sectors, and the resolution of a
// partition's device ID into the device a restore writes to.
#pragma once

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winutil/partition.h"
#include "winutil/sector.h"

namespace platform {
class RawHandle;
}

namespace winutil {

// The prefix of disk names; sanitizeID drops its "#".
extern const char* const DiskNamePrefix;

// Keeps only letters, digits, '-', '_', '/' and ' ', in their order.
std::string sanitizeID(const std::string& id);

class Disk : private boost::noncopyable {
 public:
  Disk() = default;

  static std::string devicePath(std::uint32_t number);
  // Entries of these types (empty, extended containers) are not counted
  // when partitions are numbered from a disk's drive layout.
  static bool isUncountedPartitionType(std::uint8_t type);

  // The fixed disks, in ascending number.
  static std::vector<std::shared_ptr<Disk>> getAllDisks();
  static std::shared_ptr<Disk> getDiskWithID(const std::string& id);
  // "Disk N Partition M" -> the mounted volume device of that partition,
  // offset 0 and the partition's length.
  static void getPhysicalPartitionForDeviceIDWithDisk(const std::string& id, std::string& device,
                                                      std::uint64_t& offset, std::uint64_t& length);

  std::string getID() const;
  std::uint32_t getNumber() const { return number; }
  std::uint32_t getBytesPerSector() const { return bytesPerSector; }
  std::uint64_t getSize() const;
  std::vector<std::shared_ptr<DiskSector>> getSectors();
  std::vector<std::shared_ptr<Partition>> getPartitions() const { return partitions; }
  void writeSectors(const std::vector<std::shared_ptr<NetSector>>& sectorsToWrite);
  // Returns false on success; raises on failure.
  bool updatePartitionTable();

  void readPartitionTable();
  void readExtendedPartitions(platform::RawHandle& disk, std::uint64_t relativeLba,
                              std::uint64_t baseLba);

 private:
  std::string name;
  std::uint32_t number = 0;
  std::uint32_t bytesPerSector = 0;
  bool sectorsLoaded = false;
  std::vector<std::shared_ptr<DiskSector>> sectors;
  std::vector<std::shared_ptr<Partition>> partitions;
};

}  // namespace winutil
