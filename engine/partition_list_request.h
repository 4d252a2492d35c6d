// PROT_PARTITION_LIST: every fixed disk, each followed by the volumes that
// are exactly one of its partitions, then the group "Dynamic Volumes" with
// the volumes that are not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection_request.h"

class DiskVolume;
namespace winutil {
class Disk;
}

// One entry of the reply.
struct PartitionRecord {
  static constexpr std::uint32_t diskType = 2;
  static constexpr std::uint32_t ntfsType = 4;
  static constexpr std::uint32_t groupType = 6;

  std::string name;
  std::uint8_t isDisk = 0;
  std::uint8_t mounted = 0;
  std::uint32_t sizeKB = 0;
  std::uint32_t type = 0;
  std::string mountPath;
  std::string parent;
  std::uint8_t ntfsFlag = 0;

  static PartitionRecord forDisk(const winutil::Disk& disk);
  static PartitionRecord forGroup(const std::string& name);
  // Fills `record` field by field; raises when a volume query fails, with
  // the fields filled so far left in `record`.
  static void fillVolume(DiskVolume& volume, const std::string& parent, PartitionRecord& record);

  void write(EncryptedMessage& message) const;
};

class PartitionListRequest : public ConnectionRequest {
 public:
  static constexpr const char* dynamicVolumesName = "Dynamic Volumes";

  explicit PartitionListRequest(EncryptedMessage& message) : ConnectionRequest(message) {}
  void execute() override;

  // The entries of the reply, in reply order.
  static std::vector<PartitionRecord> buildRecords();

 private:
  static void appendVolumes(const std::vector<std::shared_ptr<DiskVolume>>& volumes, const std::string& parent,
                            std::vector<PartitionRecord>& records);
};
