/*
 * Plays the server's side of a volume backup against an agent connection: it sends the request,
 * serves block sums on demand, reads the volume information and the in-use block map, then takes
 * the block stream and ends with the journal key, the unsent map and the finished code. Codes come
 * either plain from the Connection or inside Session envelopes, and keep-alive codes may arrive
 * wherever a plain code is awaited. BlockStreamReader reads batches into a PackedBatch; next()
 * then checks the batch digest and runs each block through a BlockDecoder, while nextPacked()
 * hands the unchecked batch on. backup() drives the steps in the order the agent sends them.
 */
#include "peer/backup_exchange.h"

#include "peer/codes.h"
#include "peer/crypto.h"
#include "peer/errors.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace peer {

namespace {

// Header layout as read below: bytes 0-7 block number, byte 8 compressed flag, bytes 9-24 the raw
// block's MD5, bytes 25-28 data length, so 8+1+16+4 = 29.
constexpr std::size_t kHeaderLength = PackedBatch::kHeaderLength;
constexpr std::size_t kRecordLength = 20;

// The high 32 bits come from p and the low 32 bits from p+4.
uint64_t getU64(const unsigned char* p) { return uint64_t{getU32(p)} << 32 | getU32(p + 4); }

// The next code, keep-alives counted and skipped.
uint32_t nextCode(Connection& connection, int* keepAlives) {
    // Loops until a code other than PROT_KEEP_ALIVE arrives; keepAlives may be null, in which case
    // keep-alives are skipped without being counted.
    for (;;) {
        const uint32_t code = connection.readCode();
        if (code != PROT_KEEP_ALIVE) return code;
        if (keepAlives) ++*keepAlives;
    }
}

Bytes openEnvelope(Session& session) { return session.envelope().open(session.connection().readString()); }

// The payload of the next envelope, keep-alives skipped.
Bytes nextEnvelope(Session& session, int* keepAlives = nullptr) {
    // Only the code before the envelope may be a keep-alive; anything else but
    // PROT_ENCRYPTED_MESSAGE ends the exchange.
    const uint32_t code = nextCode(session.connection(), keepAlives);
    if (code != PROT_ENCRYPTED_MESSAGE) throw UnexpectedCode(PROT_ENCRYPTED_MESSAGE, code);
    return openEnvelope(session);
}

void expectPlain(Connection& connection, uint32_t expected, int* keepAlives = nullptr) {
    const uint32_t code = nextCode(connection, keepAlives);
    if (code != expected) throw UnexpectedCode(expected, code);
}

}  // namespace

Bytes md5(std::string_view data) {
    unsigned char digest[16];
    unsigned int size = 0;
    // The digest buffer is sized for MD5, so the result is always 16 bytes; a failed digest raises
    // rather than returning a partial value.
    if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr)) throw CryptoError("MD5 failed");
    return Bytes(reinterpret_cast<char*>(digest), 16);
}

Bytes backupPayload(const BackupFields& f) {
    // Checked before anything is written, so a wrong key never reaches the wire.
    if (f.journalKey.size() != 56) throw Error("a journal key has 56 bytes");
    return Writer()
        .u32(PROT_BACKUP)
        .u32(f.incremental)
        .str(f.deviceId)
        .u32(f.compressionType)
        .u32(f.compressionLevel)
        .u32(f.encryptionType)
        .u32(0)
        .u32(0)
        .raw(f.journalKey)
        .bytes();
}

void serveBlockSums(Session& session, const std::vector<BlockSum>& sums, uint32_t chunkLimit) {
    Connection& connection = session.connection();
    connection.sendCode(PROT_REQUEST_ACCEPTED);
    // The parameters envelope: a zero word, the total record count and the chunk limit the chunks
    // below keep to.
    session.send(Writer().u32(0).u64(sums.size()).u32(chunkLimit));
    // With 2500 sums and a limit of 1000 the chunks hold 1000, 1000 and 500 records; with no sums,
    // only the accept code, parameters and end code go out.
    for (std::size_t first = 0; first < sums.size(); first += chunkLimit) {
        const std::size_t n = std::min<std::size_t>(chunkLimit, sums.size() - first);
        Writer chunk;
        chunk.u32(PROT_BLOCK_SUMS_CHUNK).u32(static_cast<uint32_t>(n));
        Bytes records;
        for (std::size_t i = first; i < first + n; ++i) {
            if (sums[i].digest.size() != 16) throw Error("a block digest has 16 bytes");
            // Each record is the block number as a 32-bit word followed by its 16-byte digest.
            records += Writer().u32(sums[i].block).raw(sums[i].digest).bytes();
        }
        // The chunk digest covers only the records, not the chunk code or count before them.
        chunk.raw(records).u32(PROT_BLOCK_SUMS_CHUNK_DIGEST).raw(md5(records));
        connection.send(chunk);
        // Each chunk waits for its acknowledgement before the next is sent.
        connection.expectCode(PROT_BLOCK_SUMS_ACK);
    }
    connection.sendCode(PROT_BLOCK_SUMS_END);
}

std::vector<uint64_t> BlockMapBits::setBits() const {
    std::vector<uint64_t> out;
    // Bits are numbered from the low bit of each byte, so the numbers come out ascending.
    for (uint64_t n = 0; n < bits.size() * 8; ++n)
        if (bit(n)) out.push_back(n);
    return out;
}

BlockMapBits readBlockMap(Session& session, int* keepAlives) {
    Connection& connection = session.connection();
    expectPlain(connection, PROT_BLOCK_MAP, keepAlives);
    BlockMapBits map{connection.readString()};
    Reader digest(nextEnvelope(session, keepAlives));
    const uint32_t code = digest.u32();
    if (code != PROT_BLOCK_MAP_DIGEST) throw UnexpectedCode(PROT_BLOCK_MAP_DIGEST, code);
    // The digest is compared with the bits actually read, so a map altered in transit raises here.
    if (digest.raw(16) != md5(map.bits)) throw ProtocolError("block map digest does not match its bits");
    digest.expectEnd("block map digest");
    return map;
}

Bytes BlockStreamReader::read() {
    for (;;)
        if (auto end = next()) return *end;
}

std::optional<Bytes> BlockStreamReader::next() {
    PackedBatch batch;
    if (auto end = nextPacked(batch)) return end;
    // The batch digest is checked before any block is decoded; a fresh decoder serves each batch.
    batch.checkDigest();
    BlockDecoder decoder(blockSize_, backupKey_);
    for (const PackedBatch::Entry& e : batch.entries) {
        Bytes data(blockSize_, '\0');
        // Each block gets a full block of room, then is cut to the raw length the decoder returns.
        data.resize(decoder.decode(batch, e, data.data()));
        blocks_.push_back({e.number, e.compressed, e.length, std::move(data)});
    }
    return std::nullopt;
}

std::optional<Bytes> BlockStreamReader::nextPacked(PackedBatch& batch) {
    Bytes payload = nextEnvelope(session_, &keepAlives_);
    Reader reader(payload);
    // The whole payload, code included, goes back to the caller, which parses the envelope that
    // follows the stream.
    if (reader.u32() != PROT_BLOCK_BATCH) return payload;
    const uint16_t count = reader.u16();
    reader.expectEnd("block batch header");
    // The batch header must hold exactly the code and a count from 1 to 256.
    if (count == 0 || count > 256) throw ProtocolError("batch of " + std::to_string(count) + " blocks");
    readBatch(count, batch);
    return std::nullopt;
}

void BlockStreamReader::readBatch(uint16_t count, PackedBatch& batch) {
    Connection& connection = session_.connection();
    expectPlain(connection, PROT_BLOCK_DATA);
    batch.wire.clear();
    batch.entries.clear();
    batch.entries.reserve(count);
    // Room for a batch of whole blocks up front; at most 16 MiB, as the block
    // size is the agent's word.
    batch.wire.reserve(std::min<std::size_t>(count * (kHeaderLength + std::size_t{blockSize_}), 16u << 20));
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t at = batch.wire.size();
        batch.wire.resize(at + kHeaderLength);
        connection.readInto(&batch.wire[at], kHeaderLength);
        const auto* h = reinterpret_cast<const unsigned char*>(batch.wire.data() + at);
        const uint32_t length = getU32(h + 25);
        // Checked before the buffer grows, so a claimed length can never ask for more than a block
        // plus 8 bytes.
        if (length > blockSize_ + 8) throw ProtocolError("block data of " + std::to_string(length) + " bytes");
        if (h[8] > 1) throw ProtocolError("compressed flag " + std::to_string(h[8]));
        const uint64_t number = getU64(h);
        const bool compressed = h[8] == 1;
        // lastNumber_ outlives the batch, so block numbers must rise strictly across the whole
        // stream, not just within one batch.
        if (lastNumber_ && number <= *lastNumber_)
            throw ProtocolError("block " + std::to_string(number) + " out of order");
        lastNumber_ = number;
        batch.wire.resize(at + kHeaderLength + length);
        connection.readInto(&batch.wire[at + kHeaderLength], length);
        batch.entries.push_back({number, compressed, at, length});
    }
    expectPlain(connection, PROT_BLOCK_DATA_DIGEST);
    batch.digest = connection.readBytes(16);
    batchSizes_.push_back(count);
}

void PackedBatch::checkDigest() const {
    if (md5(wire) != digest) throw ProtocolError("batch digest does not match");
}

BlockDecoder::BlockDecoder(uint32_t blockSize, const std::optional<SessionKey>& key)
    : blockSize_(blockSize), plain_(key ? blockSize + 16 : 0, '\0') {
    if (key) cipher_.emplace(false, key->key, key->iv);
}

std::size_t BlockDecoder::decode(const PackedBatch& batch, const PackedBatch::Entry& e, char* out) {
    return decode(e.number, e.compressed, batch.blockDigest(e), {batch.data(e), e.length}, out);
}

Bytes BlockDecoder::decode(const WireBlock& block) {
    Bytes out(blockSize_, '\0');
    out.resize(decode(block.number, block.compressed, block.digest, block.data, out.data()));
    return out;
}

std::size_t BlockDecoder::decode(uint64_t number, bool compressed, std::string_view digest, std::string_view data,
                                 char* out) {
    if (cipher_) {
        // Caps the data at a block plus 8 bytes before it is deciphered into plain_.
        if (data.size() > blockSize_ + 8) throw ProtocolError("block data of " + std::to_string(data.size()) + " bytes");
        data = {plain_.data(), cipher_->run(data.data(), data.size(), plain_.data())};
    }
    std::size_t length = data.size();
    if (compressed) {
        // uncompress gets exactly a block of room; output that would not fit gives a code other
        // than Z_OK and raises.
        uLongf inflated = blockSize_;
        if (uncompress(reinterpret_cast<Bytef*>(out), &inflated, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())) != Z_OK)
            throw ProtocolError("compressed block does not inflate to at most " + std::to_string(blockSize_) +
                                " bytes");
        length = inflated;
    } else {
        // More than a block would spill into the next block's place.
        if (length > blockSize_)
            throw ProtocolError("block " + std::to_string(number) + " holds " + std::to_string(length) +
                                " bytes, more than a block");
        std::copy(data.begin(), data.end(), out);
    }
    // The check covers the raw block after deciphering and inflating, against the digest taken
    // from the block's header.
    if (md5({out, length}) != digest)
        throw ProtocolError("digest of block " + std::to_string(number) + " does not match its data");
    return length;
}

Bytes decodeBlock(const WireBlock& block, uint32_t blockSize, const std::optional<SessionKey>& key) {
    return BlockDecoder(blockSize, key).decode(block);
}

std::vector<uint64_t> BackupResult::blockNumbers() const {
    std::vector<uint64_t> out;
    for (const auto& b : blocks) out.push_back(b.number);
    return out;
}

uint32_t startBackup(Session& session, const BackupFields& fields) {
    session.send(backupPayload(fields));
    // The reply envelope must hold exactly one code.
    Reader reply(nextEnvelope(session));
    const uint32_t code = reply.u32();
    reply.expectEnd("backup reply");
    return code;
}

BackupResult backup(Session& session, const BackupOptions& options) {
    BackupResult result;
    result.reply = startBackup(session, options.fields);
    // A refusal such as PROT_BACKUP_BUSY ends here, with only `reply` set.
    if (result.reply != PROT_REQUEST_ACCEPTED) return result;

    Bytes payload = nextEnvelope(session);
    // The code is peeked through a temporary Reader, so `payload` is read again from its start
    // below.
    if (Reader(payload).u32() == PROT_BLOCK_SUMS_REQUEST) {
        result.sumsRequested = true;
        serveBlockSums(session, options.blockSums, options.chunkLimit);
        payload = nextEnvelope(session);
    }
    Reader info(payload);
    const uint32_t code = info.u32();
    if (code != PROT_BACKUP_VOLUME_INFO) throw UnexpectedCode(PROT_BACKUP_VOLUME_INFO, code);
    result.batchLimit = info.u32();
    result.blockSize = info.u32();
    result.blockCount = info.u64();
    result.driveLetterPath = info.str();
    info.expectEnd("volume information");
    if (options.sink) options.sink->volumeInfo();

    result.used = readBlockMap(session, &result.keepAlives);
    std::optional<SessionKey> key;
    if (options.fields.encryptionType == 1) {
        // Encryption type 1 cannot be read without the key; other types run with no cipher.
        if (!options.backupKey) throw Error("an encrypted backup needs the backup key");
        key = options.backupKey;
    }
    BlockStreamReader stream(session, result.blockSize, key);
    std::optional<Bytes> end;
    // With a sink, batches go out unchecked and undecoded, so stream.blocks() stays empty and the
    // sink must check them itself.
    if (options.sink) {
        options.sink->begin(result.blockSize, result.blockCount, result.used);
        for (;;) {
            PackedBatch batch;
            if ((end = stream.nextPacked(batch))) break;
            options.sink->batch(std::move(batch));
        }
    } else {
        end = stream.read();
    }
    Reader journal(*end);
    result.blocks = stream.blocks();
    result.batchSizes = stream.batchSizes();
    // Adds the stream's keep-alives to those already counted by the in-use map read; keep-alives
    // before the unsent map are not counted.
    result.keepAlives += stream.keepAlives();
    const uint32_t journalCode = journal.u32();
    if (journalCode != PROT_BACKUP_JOURNAL_KEY) throw UnexpectedCode(PROT_BACKUP_JOURNAL_KEY, journalCode);
    // The new change-tracking key must be exactly 56 bytes, with nothing after it.
    result.newKey = journal.raw(56);
    journal.expectEnd("journal key");
    result.unsent = readBlockMap(session);
    expectPlain(session.connection(), PROT_BACKUP_FINISHED);
    return result;
}

}  // namespace peer
