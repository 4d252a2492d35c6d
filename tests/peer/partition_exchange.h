// The partition-table exchanges and the partition list, from the server's
// side: PROT_PARTITION_BACKUP, PROT_PARTITION_RESTORE, PROT_PARTITION_LIST.
#pragma once

#include "peer/session.h"

#include <string>
#include <vector>

namespace peer {

// One PROT_PARTITION_SECTOR record: a byte offset on the disk and the bytes.
struct PartitionSector {
    uint64_t offset = 0;
    Bytes data;
    bool operator==(const PartitionSector& o) const { return offset == o.offset && data == o.data; }
};

struct PartitionTable {
    uint32_t sectorSize = 0;
    std::vector<PartitionSector> sectors;
};

// Asks for the disk's partition-table sectors and reads them up to
// PROT_PARTITION_BACKUP_DONE.
PartitionTable backupPartitionTable(Session& session, const std::string& deviceId);

// The request (sector size and count as given), then PROT_REQUEST_ACCEPTED
// and PROT_PARTITION_RESTORE_READY from the agent.
void startPartitionRestore(Session& session, const std::string& deviceId, uint32_t sectorSize,
                           uint32_t sectorCount);
// One sector record, plain.
void sendPartitionSector(Connection& connection, const PartitionSector& sector);
// The whole restore: start, every sector, then PROT_PARTITION_RESTORE_DONE.
void restorePartitionTable(Session& session, const std::string& deviceId, uint32_t sectorSize,
                           const std::vector<PartitionSector>& sectors);

// One entry of PROT_PARTITION_LIST_REPLY.
struct PartitionEntry {
    Bytes name;
    uint8_t isDisk = 0;
    uint8_t mounted = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t sizeKB = 0;
    uint32_t type = 0;
    Bytes mountPath;
    Bytes parent;
    uint8_t ntfsFlag = 0;
};

// Sends PROT_PARTITION_LIST and decodes the reply, which must hold nothing else.
std::vector<PartitionEntry> listPartitions(Session& session);

}  // namespace peer
