// The server's side of a volume backup: the request, the block-sum
// exchange, the volume information, the block maps, the block stream with
// its batch digests (deciphered with the backup key and inflated here), the
// new change-tracking key and the finished code.
#pragma once

#include "peer/crypto.h"
#include "peer/restore_exchange.h"
#include "peer/session.h"
#include "peer/session_key.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace peer {

struct BackupFields {
    uint32_t incremental = 0;
    Bytes deviceId;
    uint32_t compressionType = 0;
    uint32_t compressionLevel = 6;
    uint32_t encryptionType = 0;
    Bytes journalKey = Bytes(56, '\0');
};

// PROT_BACKUP and the request fields.
Bytes backupPayload(const BackupFields& fields);

// The server's digest of one block of its previous copy.
struct BlockSum {
    uint32_t block;
    Bytes digest;  // 16 bytes
};

// Serves the block sums after the agent's PROT_BLOCK_SUMS_REQUEST: the
// accept code, the parameters envelope, chunks of at most `chunkLimit`
// records (each acknowledged), and the end code.
void serveBlockSums(Session& session, const std::vector<BlockSum>& sums, uint32_t chunkLimit);

// A block-map message: L bytes of bits whose digest was checked.
struct BlockMapBits {
    Bytes bits;
    bool bit(uint64_t n) const { return n / 8 < bits.size() && (static_cast<unsigned char>(bits[n / 8]) >> (n % 8) & 1); }
    // Sets or clears bit n, growing the map to hold it.
    void set(uint64_t n, bool value = true) {
        if (n / 8 >= bits.size()) bits.resize(n / 8 + 1, '\0');
        const char mask = static_cast<char>(1 << (n % 8));
        bits[n / 8] = static_cast<char>(value ? bits[n / 8] | mask : bits[n / 8] & ~mask);
    }
    std::vector<uint64_t> setBits() const;
};
// Reads PROT_BLOCK_MAP, L, the bits and the digest envelope (plain codes
// before it, keep-alives, are counted in `keepAlives` when given).
BlockMapBits readBlockMap(Session& session, int* keepAlives = nullptr);

struct StreamBlock {
    uint64_t number;
    bool compressed;
    uint32_t wireLength;  // data bytes as sent
    Bytes data;           // the raw block, deciphered and inflated
};

// One batch as it came: the block headers and data after PROT_BLOCK_DATA in
// one buffer (the bytes the batch digest covers), where each block sits in
// it, and the digest sent after them.
struct PackedBatch {
    static constexpr std::size_t kHeaderLength = 29;
    struct Entry {
        uint64_t number;
        bool compressed;
        std::size_t header;  // offset of the block's header in `wire`
        uint32_t length;     // data bytes after the header
    };
    Bytes wire;
    std::vector<Entry> entries;
    Bytes digest;

    const char* data(const Entry& e) const { return wire.data() + e.header + kHeaderLength; }
    // The MD5 of the raw block, from its header.
    std::string_view blockDigest(const Entry& e) const { return {wire.data() + e.header + 9, 16}; }
    // Raises unless the digest sent matches the blocks.
    void checkDigest() const;
};

// Turns blocks as sent into raw blocks: deciphers with the backup key when
// given, inflates when compressed, and checks the header's digest. One per
// thread; it keeps its cipher context and scratch space between blocks.
class BlockDecoder {
public:
    BlockDecoder(uint32_t blockSize, const std::optional<SessionKey>& key);
    // Decodes into `out` (room for a block) and returns the raw length.
    std::size_t decode(const PackedBatch& batch, const PackedBatch::Entry& entry, char* out);
    Bytes decode(const WireBlock& block);

private:
    std::size_t decode(uint64_t number, bool compressed, std::string_view digest, std::string_view data, char* out);

    uint32_t blockSize_;
    std::optional<BlowfishCbc> cipher_;
    Bytes plain_;
};

// The raw block of one block as it came: deciphered with `key` when given,
// inflated when compressed, and checked against the header's digest.
Bytes decodeBlock(const WireBlock& block, uint32_t blockSize, const std::optional<SessionKey>& key);

// Takes the block stream batch by batch, as it came, instead of the decoded
// blocks being collected in the result.
class BlockStreamSink {
public:
    virtual ~BlockStreamSink() = default;
    // The volume information has come: the agent takes its snapshot now.
    virtual void volumeInfo() {}
    // The volume information and the in-use map, before the first batch.
    virtual void begin(uint32_t blockSize, uint64_t blockCount, const BlockMapBits& used) = 0;
    // One batch whose block order and lengths were checked; its digest and
    // its blocks are not yet (PackedBatch::checkDigest and BlockDecoder do
    // that, on any thread).
    virtual void batch(PackedBatch&& batch) = 0;
};

// Reads block batches until an envelope that is not a batch header arrives;
// returns that envelope's payload. Every block's raw digest and every batch
// digest is checked.
class BlockStreamReader {
public:
    BlockStreamReader(Session& session, uint32_t blockSize, std::optional<SessionKey> backupKey)
        : session_(session), blockSize_(blockSize), backupKey_(std::move(backupKey)) {}

    Bytes read();
    // One step of read(): a batch (nothing returned) or the envelope after
    // the stream.
    std::optional<Bytes> next();
    // The same step without checking or decoding: a batch's bytes go into
    // `batch` (its buffer is reused).
    std::optional<Bytes> nextPacked(PackedBatch& batch);

    const std::vector<StreamBlock>& blocks() const { return blocks_; }
    const std::vector<uint16_t>& batchSizes() const { return batchSizes_; }
    int keepAlives() const { return keepAlives_; }

private:
    void readBatch(uint16_t count, PackedBatch& batch);

    Session& session_;
    uint32_t blockSize_;
    std::optional<SessionKey> backupKey_;
    std::vector<StreamBlock> blocks_;
    std::vector<uint16_t> batchSizes_;
    std::optional<uint64_t> lastNumber_;
    int keepAlives_ = 0;
};

struct BackupOptions {
    BackupFields fields;
    std::optional<SessionKey> backupKey;  // for encrypted blocks
    std::vector<BlockSum> blockSums;      // served when the agent asks
    uint32_t chunkLimit = 1000;
    BlockStreamSink* sink = nullptr;      // takes the stream instead of BackupResult::blocks
};

struct BackupResult {
    uint32_t reply = 0;  // PROT_REQUEST_ACCEPTED or PROT_BACKUP_BUSY
    bool sumsRequested = false;
    uint32_t batchLimit = 0;
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    Bytes driveLetterPath;
    int keepAlives = 0;
    BlockMapBits used;
    std::vector<StreamBlock> blocks;
    std::vector<uint16_t> batchSizes;
    Bytes newKey;
    BlockMapBits unsent;

    std::vector<uint64_t> blockNumbers() const;
};

// Sends the request and plays the whole exchange up to PROT_BACKUP_FINISHED
// (or stops after PROT_BACKUP_BUSY). A PROT_ERROR arrives as UnexpectedCode.
BackupResult backup(Session& session, const BackupOptions& options);

// The first step alone: sends the request and returns the reply code.
uint32_t startBackup(Session& session, const BackupFields& fields);

Bytes md5(std::string_view data);

}  // namespace peer
