// One 16-byte entry of a partition table (boot record or extended boot record).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace winutil {

class Partition {
 public:
  static constexpr std::size_t entrySize = 16;

  // Decodes the entry at `entry` of the table in the sector at LBA
  // baseLba + relativeLba. A partition entry counts from its own sector; an
  // extended entry (a link) counts from baseLba, the extended partition's start.
  Partition(const std::uint8_t* entry, std::uint64_t sectorSize, std::uint64_t baseLba,
            std::uint64_t relativeLba);

  bool isExtended() const { return sysInd == 5 || sysInd == 15; }
  std::string toString() const;

  std::uint32_t getBootInd() const { return bootInd; }
  std::uint32_t getSysInd() const { return sysInd; }
  std::uint64_t getRelativeSector() const { return relativeSector; }
  std::uint64_t getNumberSectors() const { return numberSectors; }
  std::uint64_t getStartingOffsetBytes() const { return startingOffsetBytes; }
  std::uint64_t getLengthBytes() const { return lengthBytes; }

 private:
  std::uint32_t bootInd;
  std::uint32_t startHead, startSector, startCylinder;
  std::uint32_t sysInd;
  std::uint32_t endHead, endSector, endCylinder;
  std::uint64_t relativeSector;
  std::uint64_t numberSectors;
  std::uint64_t sectorSize;
  std::uint64_t startingOffsetBytes;
  std::uint64_t lengthBytes;
};

// The order of partitions by their starting offset.
bool partitionStartsBefore(const std::shared_ptr<Partition>& a, const std::shared_ptr<Partition>& b);

}  // namespace winutil
