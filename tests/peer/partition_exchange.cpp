/*
 * Encodes the partition-table backup, restore and list requests, and decodes the agent's answers.
 * Replies that arrive as session payloads go through expectReply, which checks the leading code
 * and returns a reader positioned after it. Sector records and the done and ready codes are read
 * as plain codes on the connection. Backup checks the announced sector size and count against
 * fixed limits before reading that many sectors.
 */
#include "peer/partition_exchange.h"

#include "peer/codes.h"
#include "peer/errors.h"

namespace peer {

namespace {

// Sector sizes and counts from the agent are trusted only this far.
constexpr uint32_t kMaxSectorSize = 65536;
// Together with the size limit, this bounds one backup at 65536 × 1048576 bytes, which is 2^36
// bytes.
constexpr uint32_t kMaxSectorCount = 1u << 20;

// The reader it returns is positioned just past the code.
Reader expectReply(Session& session, uint32_t code) {
    Reader reply(session.receive());
    uint32_t received = reply.u32();
    if (received != code) throw UnexpectedCode(code, received);
    return reply;
}

// Reads one byte and returns it as unsigned.
uint8_t u8(Reader& reader) { return static_cast<uint8_t>(reader.raw(1)[0]); }

}  // namespace

PartitionTable backupPartitionTable(Session& session, const std::string& deviceId) {
    session.send(Writer().u32(PROT_PARTITION_BACKUP).u32(0).u32(0).str(deviceId));
    // The acceptance must hold only its code.
    expectReply(session, PROT_REQUEST_ACCEPTED).expectEnd("the acceptance");
    Reader info = expectReply(session, PROT_PARTITION_TABLE_INFO);
    PartitionTable table;
    table.sectorSize = info.u32();
    const uint32_t count = info.u32();
    info.expectEnd("the partition table information");
    // The limits are checked before any sector is read, so an oversized announcement raises
    // instead of being read.
    if (table.sectorSize > kMaxSectorSize || count > kMaxSectorCount)
        throw ProtocolError("partition table information out of range: " + std::to_string(table.sectorSize) +
                            " bytes x " + std::to_string(count));
    Connection& connection = session.connection();
    for (uint32_t i = 0; i < count; ++i) {
        connection.expectCode(PROT_PARTITION_SECTOR);
        PartitionSector sector;
        sector.offset = connection.readU64();
        // Each sector carries exactly sectorSize bytes after its 64-bit offset.
        sector.data = connection.readBytes(table.sectorSize);
        table.sectors.push_back(std::move(sector));
    }
    connection.expectCode(PROT_PARTITION_BACKUP_DONE);
    return table;
}

void startPartitionRestore(Session& session, const std::string& deviceId, uint32_t sectorSize,
                           uint32_t sectorCount) {
    // The fixed layout is: the code, three zero words, the device, two empty strings, then the
    // sector size and count exactly as the caller gives them.
    session.send(Writer()
                     .u32(PROT_PARTITION_RESTORE)
                     .u32(0)
                     .u32(0)
                     .u32(0)
                     .str(deviceId)
                     .str("")
                     .str("")
                     .u32(sectorSize)
                     .u32(sectorCount));
    expectReply(session, PROT_REQUEST_ACCEPTED).expectEnd("the acceptance");
    // The ready signal comes as a plain code, not as a session payload.
    session.connection().expectCode(PROT_PARTITION_RESTORE_READY);
}

void sendPartitionSector(Connection& connection, const PartitionSector& sector) {
    // The data goes out with no length prefix: as many bytes as the sector holds, whether or not
    // that matches the announced size.
    connection.send(Writer().u32(PROT_PARTITION_SECTOR).u64(sector.offset).raw(sector.data));
}

void restorePartitionTable(Session& session, const std::string& deviceId, uint32_t sectorSize,
                           const std::vector<PartitionSector>& sectors) {
    // The count sent is the number of sectors given.
    startPartitionRestore(session, deviceId, sectorSize, static_cast<uint32_t>(sectors.size()));
    // Every sector is sent before the done code is awaited.
    sendUntilClosed([&] {
        for (const auto& sector : sectors) sendPartitionSector(session.connection(), sector);
    });
    session.connection().expectCode(PROT_PARTITION_RESTORE_DONE);
}

std::vector<PartitionEntry> listPartitions(Session& session) {
    session.send(Writer().u32(PROT_PARTITION_LIST));
    Reader reply = expectReply(session, PROT_PARTITION_LIST_REPLY);
    const uint32_t count = reply.u32();
    std::vector<PartitionEntry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        PartitionEntry e;
        // The fields are read in wire order: name, two one-byte flags, four words, two strings,
        // and a final byte.
        e.name = reply.str();
        e.isDisk = u8(reply);
        e.mounted = u8(reply);
        e.reserved1 = reply.u32();
        e.reserved2 = reply.u32();
        e.sizeKB = reply.u32();
        e.type = reply.u32();
        e.mountPath = reply.str();
        e.parent = reply.str();
        e.ntfsFlag = u8(reply);
        entries.push_back(std::move(e));
    }
    // Bytes left after the last entry raise.
    reply.expectEnd("the partition list");
    return entries;
}

}  // namespace peer
