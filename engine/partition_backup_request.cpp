/*
 * Answers a partition-table backup request. It reads the device id, requires 512-byte sectors and
 * accepts. It then sends the sector size and count in an encrypted info message, each table sector
 * as a plain record of offset and bytes, and finally PROT_PARTITION_BACKUP_DONE.
 */
#include "engine/partition_backup_request.h"

#include <cstdint>
#include <string>

#include "winutil/disk.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

void PartitionBackupRequest::execute() {
  std::uint32_t unused;
  std::string deviceId;
  // The two leading 32-bit fields are read and ignored.
  message >> unused >> unused >> deviceId;
  winutil::Logger::instance()->log(winutil::INFO)
      << "Starting partition table backup for device (" << deviceId << ")";

  const auto disk = winutil::Disk::getDiskWithID(deviceId);
  const std::uint32_t bytesPerSector = disk->getBytesPerSector();
  // The table sectors are read as 512 bytes each; other sizes would send
  // bytes that were never read.
  if (bytesPerSector != winutil::Sector::partitionTableSectorSize)
    throw winutil::DiskException("Partition table backup needs 512-byte sectors, but " + deviceId + " has " +
                                     std::to_string(bytesPerSector),
                                 false, WINUTIL_LOCATION);
  const auto sectors = disk->getSectors();

  // The sector-size check throws before this, so a disk with other sector sizes is never accepted.
  reply(Net::PROT_REQUEST_ACCEPTED);
  message.clear();
  message << Net::PROT_PARTITION_TABLE_INFO << bytesPerSector << static_cast<std::uint32_t>(sectors.size());
  message.send();

  for (const auto& sector : sectors) {
    // Each record is flushed on its own, before the next sector is sent.
    auto record = socket << Net::PROT_PARTITION_SECTOR;
    record << sector->getOffset();
    record.write(sector->getBuffer(), bytesPerSector);
    record.flush();
  }
  sendCode(Net::PROT_PARTITION_BACKUP_DONE);
}
