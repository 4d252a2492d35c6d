/*
 * Builds and sends the reply to a partition list request. Each disk's record is followed by its
 * volumes, then, when any exist, a group record with the volumes on no disk. Everything goes into
 * one encrypted message. A volume whose query fails is logged and left out, so the announced count
 * matches the records written.
 */
#include "engine/partition_list_request.h"

#include <exception>

#include "volume/disk_volume.h"
#include "winutil/disk.h"
#include "winutil/logger.h"

namespace {

// Truncates to whole KiB: 1536 bytes gives 1. The cast keeps only the low 32 bits of the KiB
// count.
std::uint32_t kilobytes(std::uint64_t bytes) { return static_cast<std::uint32_t>(bytes >> 10); }

void writeByte(EncryptedMessage& message, std::uint8_t value) { message.write(&value, 1); }

}  // namespace

PartitionRecord PartitionRecord::forDisk(const winutil::Disk& disk) {
  PartitionRecord r;
  r.name = disk.getID();
  r.isDisk = 1;
  r.sizeKB = kilobytes(disk.getSize());
  r.type = diskType;
  r.ntfsFlag = 1;
  return r;
}

PartitionRecord PartitionRecord::forGroup(const std::string& name) {
  // A group record has size 0 and no mount path or parent.
  PartitionRecord r;
  r.name = name;
  r.isDisk = 1;
  r.type = groupType;
  r.ntfsFlag = 1;
  return r;
}

void PartitionRecord::fillVolume(DiskVolume& volume, const std::string& parentName, PartitionRecord& r) {
  r.name = volume.getID();
  const std::string driveLetterPath = volume.getDriveLetterPath();
  r.mounted = driveLetterPath.empty() ? 0 : 1;
  // mountPath is set after the size and type, so a failed capacity query leaves a name but an
  // empty mount path for the warning.
  r.sizeKB = kilobytes(volume.getCapacityBytes());
  // The type is either the NTFS code or 0, and ntfsFlag follows it.
  r.type = volume.getFileSystemType() == ntfsType ? ntfsType : 0;
  r.mountPath = driveLetterPath;
  r.parent = parentName;
  r.ntfsFlag = r.type == ntfsType ? 1 : 0;
}

void PartitionRecord::write(EncryptedMessage& message) const {
  const std::uint32_t reserved = 0;
  // Wire order: name, two single bytes, two zero words, size, type, mount path, parent, then a
  // final byte.
  message << name;
  writeByte(message, isDisk);
  writeByte(message, mounted);
  message << reserved << reserved << sizeKB << type << mountPath << parent;
  writeByte(message, ntfsFlag);
}

void PartitionListRequest::appendVolumes(const std::vector<std::shared_ptr<DiskVolume>>& volumes,
                                         const std::string& parent, std::vector<PartitionRecord>& records) {
  for (const auto& volume : volumes) {
    PartitionRecord entry;
    try {
      PartitionRecord::fillVolume(*volume, parent, entry);
      // Only records filled without an exception are kept.
      records.push_back(entry);
    } catch (const std::exception& e) {
      auto line = winutil::Logger::instance()->log(winutil::WARN);
      line << "Encountered an error scanning device";
      if (!entry.mountPath.empty()) line << "  (" << entry.mountPath << ")";
      if (!entry.name.empty()) line << "  (" << entry.name << ")";
      line << ".  [" << e.what() << "]  Skipping... ";
    } catch (...) {
      winutil::Logger::instance()->log(winutil::WARN) << "Encountered an error scanning device.  Skipping... ";
    }
  }
}

std::vector<PartitionRecord> PartitionListRequest::buildRecords() {
  std::vector<PartitionRecord> records;
  for (const auto& disk : winutil::Disk::getAllDisks()) {
    records.push_back(PartitionRecord::forDisk(*disk));
    const std::string diskName = records.back().name;  // records may move as they grow
    appendVolumes(DiskVolume::getDiskVolumesOnDisk(disk), diskName, records);
  }
  // Volumes not on any single disk are gathered under the group.
  const auto others = DiskVolume::getDiskVolumesOnDisk(static_cast<std::uint32_t>(DiskVolume::noDisk));
  if (!others.empty()) {
    records.push_back(PartitionRecord::forGroup(dynamicVolumesName));
    appendVolumes(others, dynamicVolumesName, records);
  }
  return records;
}

void PartitionListRequest::execute() {
  const auto records = buildRecords();
  message.clear();
  // The count is the final number of records.
  message << Net::PROT_PARTITION_LIST_REPLY << static_cast<std::uint32_t>(records.size());
  for (const auto& record : records) record.write(message);
  message.send();
}
