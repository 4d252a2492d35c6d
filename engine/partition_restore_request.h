// PROT_PARTITION_RESTORE: receives partition-table sectors from the server,
// writes each at its byte offset on the disk and has the system re-read the
// disk's partition table.
#pragma once

#include <cstdint>
#include <string>

#include "engine/connection_request.h"

class PartitionRestoreRequest : public ConnectionRequest {
 public:
  // The largest sector the server may announce; larger ones, more sectors
  // than the disk has and sectors past its end are refused before they are
  // kept.
  static constexpr std::uint32_t maxSectorSize = 65536;
  // The most sector bytes held before any is written: partition tables, their
  // gaps and dynamic-disk databases take a few MiB. A sector counts as at
  // least a 512-byte one, so that empty sectors cost their keeping too.
  static constexpr std::uint64_t maxHeldBytes = 64u << 20;
  static constexpr std::uint32_t minHeldSectorSize = 512;

  explicit PartitionRestoreRequest(EncryptedMessage& message) : ConnectionRequest(message) {}
  void execute() override;

 private:
  void readFields();

  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::string deviceId;
  std::string firstName;
  std::string secondName;
  std::uint32_t sectorSize = 0;
  std::uint32_t sectorCount = 0;
};
