// The server's side of a volume restore: the request, the block stream it
// sends (blocks raw, zlib-compressed, or enciphered with a Blowfish key),
// the end code and the agent's completion reply.
#pragma once

#include "peer/session.h"
#include "peer/session_key.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace peer {

struct RestoreFields {
    Bytes deviceId;  // "Disk N Partition M"
    uint32_t blockSize = 4096;
    uint32_t maxBlocksPerBatch = 256;
    uint32_t encryptionType = 0;
    std::optional<SessionKey> key;  // carried in the request when set
    Bytes trailing;                 // bytes after the last field
};

// PROT_RESTORE and the request fields.
Bytes restorePayload(const RestoreFields& fields);

// One block as the server holds it.
struct RestoreBlock {
    uint64_t number;
    Bytes raw;
    bool compress = false;
};

// One block as it travels: its header fields and data.
struct WireBlock {
    uint64_t number;
    bool compressed;
    Bytes digest;  // MD5 of the raw block
    Bytes data;
};

// Compresses when asked (and when that makes the block smaller), then
// enciphers with `key` when given.
WireBlock encodeBlock(const RestoreBlock& block, const std::optional<SessionKey>& key);

struct BatchOptions {
    std::optional<uint16_t> announcedCount;  // the real count when unset
    uint32_t digestCode = PROT_BLOCK_DATA_DIGEST;
    bool corruptDigest = false;
};

// The batch header envelope, PROT_BLOCK_DATA, the blocks and the digest.
void sendBatch(Session& session, const std::vector<WireBlock>& blocks, const BatchOptions& options = {});
// sendBatch in two pieces, for batches encoded ahead: the header envelope,
// and the message after it (PROT_BLOCK_DATA up to the digest).
void sendBatchHeader(Session& session, uint16_t count);
Bytes batchMessage(const std::vector<WireBlock>& blocks, const BatchOptions& options = {});
// PROT_RESTORE_END and its 32-bit value.
void sendRestoreEnd(Session& session);

struct RestoreOptions {
    RestoreFields fields;
    std::vector<RestoreBlock> blocks;
    std::optional<SessionKey> blockKey;  // enciphers the blocks when set
    std::size_t batchLimit = 256;
};

struct RestoreResult {
    uint32_t accepted = 0;  // the first reply's code
    uint32_t ready = 0;     // PROT_RESTORE_READY, or the code that came instead
    uint32_t reply = 0;     // the code of the last reply envelope, or PROT_ERROR
    uint32_t complete = 0;  // PROT_RESTORE_COMPLETE when the restore succeeded
};

// Plays the exchange: the request, the accept envelope, PROT_RESTORE_READY,
// the blocks in batches, PROT_RESTORE_END, then the agent's answer. Stops at
// the first PROT_ERROR (its code is stored where the expected one belonged).
RestoreResult restore(Session& session, const RestoreOptions& options);

}  // namespace peer
