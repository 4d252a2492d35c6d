// PROT_PARTITION_BACKUP: sends every partition-table sector of one disk,
// each with its byte offset on the disk.
#pragma once

#include "engine/connection_request.h"

class PartitionBackupRequest : public ConnectionRequest {
 public:
  explicit PartitionBackupRequest(EncryptedMessage& message) : ConnectionRequest(message) {}
  void execute() override;
};
