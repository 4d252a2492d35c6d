/*
 * Implements partition-table sectors. The base class allocates a zeroed buffer; NetSector writes
 * its buffer back at its byte offset. DiskSector reads 512 bytes at (baseLba + relativeLba) * 512
 * and, when asked to and the boot signature is present, decodes the four table entries into
 * Partitions. Read and write failures raise DiskException with the byte counts, plus the last
 * error when the call itself failed.
 */
#include "winutil/sector.h"

#include <new>

#include "platform/storage.h"
#include "winutil/exceptions.h"

namespace winutil {

namespace {
constexpr std::size_t firstEntryOffset = 446;
constexpr int tableEntries = 4;
}  // namespace

Sector::Sector(std::int32_t size, std::uint64_t sectorOffset) : offset(sectorOffset), sectorSize(size) {
  try {
    // A negative size is turned into bad_alloc, so it is reported as the same AgentException as a
    // real allocation failure.
    if (size < 0) throw std::bad_alloc();
    buffer.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::exception&) {
    throw AgentException("failed to allocate memory", WINUTIL_LOCATION);
  }
}

// Defined although pure: derived destructors call it, and being pure keeps Sector abstract.
Sector::~Sector() = default;

std::string Sector::toString() const {
  return "Sector at offset: " + std::to_string(offset) + "\n\tsectorSize (" +
         std::to_string(sectorSize) + ")\n";
}

bool NetSector::writeToDisk(platform::RawHandle& disk) {
  disk.seek(offset);
  auto written = disk.write(buffer.data(), buffer.size());
  // An empty result means the write call failed; a value is the byte count, and anything short of
  // the buffer size also fails.
  if (written && *written == buffer.size()) return true;
  std::string message = "Error writing partition table for Disk (sector " + std::to_string(offset) + ").";
  if (written)
    message += " Meant to write (" + std::to_string(sectorSize) + " bytes, but wrote (" +
               std::to_string(*written) + ") bytes.";
  // The last-error text is added only when the call failed; after a short write the counts explain
  // it.
  throw DiskException(message, !written, WINUTIL_LOCATION);
}

DiskSector::DiskSector(platform::RawHandle& disk, std::int32_t /*size*/, std::uint64_t base,
                       std::uint64_t relative, bool parseTable)
    : Sector(partitionTableSectorSize, (base + relative) * partitionTableSectorSize),
      baseLba(base),
      relativeLba(relative),
      parse(parseTable) {
  loadFromDisk(disk);
}

bool DiskSector::hasBootSignature() const { return buffer[510] == 0x55 && buffer[511] == 0xAA; }

void DiskSector::loadFromDisk(platform::RawHandle& disk) {
  disk.seek(offset);
  auto read = disk.read(buffer.data(), buffer.size());
  const std::size_t got = read ? *read : 0;
  // A failed read counts as 0 bytes, so the message shows (512,0) with the last error.
  if (got != buffer.size())
    throw DiskException("Error reading partition table for Disk (sector " + std::to_string(offset) +
                            ").  (Expected,Read)=(" + std::to_string(sectorSize) + "," +
                            std::to_string(got) + ")",
                        !read, WINUTIL_LOCATION);
  // Without the signature the sector is kept raw, with no partitions.
  if (!parse || !hasBootSignature()) return;
  for (int k = 0; k < tableEntries; ++k) {
    auto entry = std::make_shared<Partition>(buffer.data() + firstEntryOffset + k * Partition::entrySize,
                                             partitionTableSectorSize, baseLba, relativeLba);
    // A system indicator of 0 marks an unused slot; extended link entries are kept with the
    // others.
    if (entry->getSysInd() != 0) partitions.push_back(entry);
  }
}

std::string DiskSector::toString() const {
  std::string text = Sector::toString();
  // Entries are numbered by position in the kept list, so skipped empty slots leave no gaps.
  for (std::size_t k = 0; k < partitions.size(); ++k)
    text += "Partition: " + std::to_string(k) + "\n" + partitions[k]->toString();
  return text;
}

}  // namespace winutil
