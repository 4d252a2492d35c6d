/*
 * Handles a partition-table restore. It reads the request, accepts and signals readiness. It then
 * checks the announced sector size and count against the disk and a fixed memory bound before
 * receiving any sector. Each sector comes as a PROT_PARTITION_SECTOR record with a 64-bit offset
 * and sectorSize bytes, and its offset is checked against the disk's end. All sectors are written
 * in one call, the partition table is refreshed and DONE is sent.
 */
#include "engine/partition_restore_request.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "winutil/disk.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

void PartitionRestoreRequest::readFields() {
  std::uint32_t ignored;
  // The fields are read in wire order; the third is skipped.
  message >> first >> second >> ignored >> deviceId >> firstName >> secondName >> sectorSize >> sectorCount;
}

void PartitionRestoreRequest::execute() {
  readFields();
  winutil::Logger::instance()->log(winutil::INFO)
      << "Starting partition table restore for device (" << deviceId << ")";
  // Acceptance and readiness are sent before the checks below, so a refusal comes after the server
  // was told ready.
  reply(Net::PROT_REQUEST_ACCEPTED);
  sendCode(Net::PROT_PARTITION_RESTORE_READY);

  const auto disk = winutil::Disk::getDiskWithID(deviceId);
  // With no sectors the size is not checked.
  if (sectorCount != 0 && sectorSize > maxSectorSize)
    throw winutil::AgentException("Protocol error.  Partition sector size (" + std::to_string(sectorSize) +
                                      ") is larger than " + std::to_string(maxSectorSize),
                                  WINUTIL_LOCATION);

  // Every sector arrives before any is written, so no more is held than the
  // disk itself can take, and never more than a bound of its own.
  const std::uint64_t diskSize = sectorCount != 0 ? disk->getSize() : 0;
  // At least 1, so the division below can never divide by zero.
  const std::uint32_t bytesPerSector = std::max<std::uint32_t>(disk->getBytesPerSector(), 1);
  const std::uint64_t diskSectors = diskSize / bytesPerSector;
  const auto tooMany = [&](const std::string& holder, std::uint64_t bytes) {
    return "Protocol error.  " + std::to_string(sectorCount) + " partition sectors of " +
           std::to_string(sectorSize) + " bytes are more than " + holder + " holds (" + std::to_string(bytes) +
           " bytes)";
  };
  // The product is taken in 64 bits so it cannot wrap.
  if (std::uint64_t{sectorCount} * sectorSize > diskSize)
    throw winutil::AgentException(tooMany(deviceId, diskSize), WINUTIL_LOCATION);
  if (sectorCount > diskSectors)
    throw winutil::AgentException("Protocol error.  " + std::to_string(sectorCount) +
                                      " partition sectors are more than " + deviceId + " has (" +
                                      std::to_string(diskSectors) + " sectors of " +
                                      std::to_string(bytesPerSector) + " bytes)",
                                  WINUTIL_LOCATION);
  // Empty sectors count as 512 bytes. For example, 200000 zero-byte sectors count as 102,400,000
  // bytes, which is above 67,108,864 and refused.
  if (std::uint64_t{sectorCount} * std::max(sectorSize, minHeldSectorSize) > maxHeldBytes)
    throw winutil::AgentException(tooMany("a partition table restore", maxHeldBytes), WINUTIL_LOCATION);
  std::vector<std::shared_ptr<winutil::NetSector>> sectors;
  for (std::uint32_t i = 0; i < sectorCount; ++i) {
    socket.expectCode(Net::PROT_PARTITION_SECTOR);
    std::uint64_t offset;
    socket >> offset;
    // Ordered so the subtraction cannot wrap. On a 1000-byte disk, offset 990 with 512-byte
    // sectors fails because 512 > 10.
    if (offset > diskSize || sectorSize > diskSize - offset)
      throw winutil::AgentException("Protocol error.  Partition sector at offset " + std::to_string(offset) +
                                        " lies beyond the end of " + deviceId + " (" +
                                        std::to_string(diskSize) + " bytes)",
                                    WINUTIL_LOCATION);
    // The cast keeps the value, since sectorSize is at most 65536 whenever a sector is read.
    auto sector = std::make_shared<winutil::NetSector>(static_cast<std::int32_t>(sectorSize), offset);
    socket.getSocket().receive(sector->getBuffer(), sectorSize);
    sectors.push_back(sector);
  }
  // Nothing is written until every sector has arrived and passed its checks.
  disk->writeSectors(sectors);
  disk->updatePartitionTable();
  sendCode(Net::PROT_PARTITION_RESTORE_DONE);
}
