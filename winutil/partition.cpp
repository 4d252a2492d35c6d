/*
 * Decodes one 16-byte partition-table entry into its fields, turns its 32-bit little-endian start
 * and length into byte values, and provides a dump text and an ordering by start offset.
 */
#include "winutil/partition.h"

namespace winutil {

namespace {
// Least significant byte first: 00 08 00 00 gives 2048. The result is widened to 64 bits, so
// multiplying by the sector size cannot overflow 32 bits.
std::uint64_t littleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
         static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}
}  // namespace

Partition::Partition(const std::uint8_t* entry, std::uint64_t entrySectorSize,
                     std::uint64_t baseLba, std::uint64_t relativeLba)
    : bootInd(entry[0]),
      startHead(entry[1]),
      startSector(entry[2]),
      startCylinder(entry[3]),
      sysInd(entry[4]),
      endHead(entry[5]),
      endSector(entry[6]),
      endCylinder(entry[7]),
      relativeSector(littleEndian32(entry + 8)),
      numberSectors(littleEndian32(entry + 12)),
      sectorSize(entrySectorSize),
      startingOffsetBytes((relativeSector + baseLba + (isExtended() ? 0 : relativeLba)) * 512),
      lengthBytes(numberSectors * entrySectorSize) {}

std::string Partition::toString() const {
  auto line = [](const char* label, std::uint64_t value) {
    return std::string("\t") + label + " (" + std::to_string(value) + ")\n";
  };
  return line("bootInd", bootInd) + line("sysInd", sysInd) + line("relativeSector", relativeSector) +
         line("numberSectors", numberSectors) + line("startingOffsetBytes", startingOffsetBytes) +
         line("isextended", isExtended() ? 1 : 0);
}

// A strict less-than that can serve as a std::sort comparator; partitions with equal starts
// compare as equivalent.
bool partitionStartsBefore(const std::shared_ptr<Partition>& a, const std::shared_ptr<Partition>& b) {
  return a->getStartingOffsetBytes() < b->getStartingOffsetBytes();
}

}  // namespace winutil
