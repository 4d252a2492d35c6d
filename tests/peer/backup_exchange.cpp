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

constexpr std::size_t kHeaderLength = 29;
constexpr std::size_t kRecordLength = 20;

uint64_t getU64(const unsigned char* p) { return uint64_t{getU32(p)} << 32 | getU32(p + 4); }

// The next code, keep-alives counted and skipped.
uint32_t nextCode(Connection& connection, int* keepAlives) {
    for (;;) {
        const uint32_t code = connection.readCode();
        if (code != PROT_KEEP_ALIVE) return code;
        if (keepAlives) ++*keepAlives;
    }
}

// MD5 over several pieces without joining them.
class Md5Stream {
public:
    Md5Stream() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!context_ || !EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr)) throw CryptoError("MD5 failed");
    }
    void add(const Bytes& piece) {
        if (!EVP_DigestUpdate(context_.get(), piece.data(), piece.size())) throw CryptoError("MD5 failed");
    }
    Bytes digest() {
        unsigned char out[16];
        unsigned int size = 0;
        if (!EVP_DigestFinal_ex(context_.get(), out, &size)) throw CryptoError("MD5 failed");
        return Bytes(reinterpret_cast<char*>(out), 16);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

Bytes openEnvelope(Session& session) { return session.envelope().open(session.connection().readString()); }

// The payload of the next envelope, keep-alives skipped.
Bytes nextEnvelope(Session& session, int* keepAlives = nullptr) {
    const uint32_t code = nextCode(session.connection(), keepAlives);
    if (code != PROT_ENCRYPTED_MESSAGE) throw UnexpectedCode(PROT_ENCRYPTED_MESSAGE, code);
    return openEnvelope(session);
}

void expectPlain(Connection& connection, uint32_t expected, int* keepAlives = nullptr) {
    const uint32_t code = nextCode(connection, keepAlives);
    if (code != expected) throw UnexpectedCode(expected, code);
}

Bytes inflateBlock(const Bytes& data, uint32_t blockSize) {
    Bytes out(blockSize, '\0');
    uLongf length = blockSize;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                   static_cast<uLong>(data.size())) != Z_OK)
        throw ProtocolError("compressed block does not inflate to at most " + std::to_string(blockSize) + " bytes");
    out.resize(length);
    return out;
}

}  // namespace

Bytes md5(const Bytes& data) {
    unsigned char digest[16];
    unsigned int size = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr)) throw CryptoError("MD5 failed");
    return Bytes(reinterpret_cast<char*>(digest), 16);
}

Bytes backupPayload(const BackupFields& f) {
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
    session.send(Writer().u32(0).u64(sums.size()).u32(chunkLimit));
    for (std::size_t first = 0; first < sums.size(); first += chunkLimit) {
        const std::size_t n = std::min<std::size_t>(chunkLimit, sums.size() - first);
        Writer chunk;
        chunk.u32(PROT_BLOCK_SUMS_CHUNK).u32(static_cast<uint32_t>(n));
        Bytes records;
        for (std::size_t i = first; i < first + n; ++i) {
            if (sums[i].digest.size() != 16) throw Error("a block digest has 16 bytes");
            records += Writer().u32(sums[i].block).raw(sums[i].digest).bytes();
        }
        chunk.raw(records).u32(PROT_BLOCK_SUMS_CHUNK_DIGEST).raw(md5(records));
        connection.send(chunk);
        connection.expectCode(PROT_BLOCK_SUMS_ACK);
    }
    connection.sendCode(PROT_BLOCK_SUMS_END);
}

std::vector<uint64_t> BlockMapBits::setBits() const {
    std::vector<uint64_t> out;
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
    if (digest.raw(16) != md5(map.bits)) throw ProtocolError("block map digest does not match its bits");
    digest.expectEnd("block map digest");
    return map;
}

Bytes BlockStreamReader::read() {
    for (;;)
        if (auto end = next()) return *end;
}

std::optional<Bytes> BlockStreamReader::next() {
    std::vector<WireBlock> batch;
    if (auto end = nextRaw(batch)) return end;
    for (const WireBlock& b : batch)
        blocks_.push_back({b.number, b.compressed, static_cast<uint32_t>(b.data.size()),
                           decodeBlock(b, blockSize_, backupKey_)});
    return std::nullopt;
}

std::optional<Bytes> BlockStreamReader::nextRaw(std::vector<WireBlock>& batch) {
    Bytes payload = nextEnvelope(session_, &keepAlives_);
    Reader reader(payload);
    if (reader.u32() != PROT_BLOCK_BATCH) return payload;
    const uint16_t count = reader.u16();
    reader.expectEnd("block batch header");
    if (count == 0 || count > 256) throw ProtocolError("batch of " + std::to_string(count) + " blocks");
    batch = readBatch(count);
    return std::nullopt;
}

std::vector<WireBlock> BlockStreamReader::readBatch(uint16_t count) {
    Connection& connection = session_.connection();
    expectPlain(connection, PROT_BLOCK_DATA);
    Md5Stream stream;
    std::vector<WireBlock> batch;
    batch.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        const Bytes header = connection.readBytes(kHeaderLength);
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        const uint32_t length = getU32(h + 25);
        if (length > blockSize_ + 8) throw ProtocolError("block data of " + std::to_string(length) + " bytes");
        Bytes wire = connection.readBytes(length);
        stream.add(header);
        stream.add(wire);

        if (h[8] > 1) throw ProtocolError("compressed flag " + std::to_string(h[8]));
        const uint64_t number = getU64(h);
        if (lastNumber_ && number <= *lastNumber_)
            throw ProtocolError("block " + std::to_string(number) + " out of order");
        lastNumber_ = number;
        batch.push_back({number, h[8] == 1, header.substr(9, 16), std::move(wire)});
    }
    expectPlain(connection, PROT_BLOCK_DATA_DIGEST);
    if (connection.readBytes(16) != stream.digest()) throw ProtocolError("batch digest does not match");
    batchSizes_.push_back(count);
    return batch;
}

Bytes decodeBlock(const WireBlock& block, uint32_t blockSize, const std::optional<SessionKey>& key) {
    Bytes data = key ? blowfishCbc(false, key->key, key->iv, block.data) : block.data;
    if (block.compressed) data = inflateBlock(data, blockSize);
    if (md5(data) != block.digest)
        throw ProtocolError("digest of block " + std::to_string(block.number) + " does not match its data");
    return data;
}

std::vector<uint64_t> BackupResult::blockNumbers() const {
    std::vector<uint64_t> out;
    for (const auto& b : blocks) out.push_back(b.number);
    return out;
}

uint32_t startBackup(Session& session, const BackupFields& fields) {
    session.send(backupPayload(fields));
    Reader reply(nextEnvelope(session));
    const uint32_t code = reply.u32();
    reply.expectEnd("backup reply");
    return code;
}

BackupResult backup(Session& session, const BackupOptions& options) {
    BackupResult result;
    result.reply = startBackup(session, options.fields);
    if (result.reply != PROT_REQUEST_ACCEPTED) return result;

    Bytes payload = nextEnvelope(session);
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

    result.used = readBlockMap(session, &result.keepAlives);
    std::optional<SessionKey> key;
    if (options.fields.encryptionType == 1) {
        if (!options.backupKey) throw Error("an encrypted backup needs the backup key");
        key = options.backupKey;
    }
    BlockStreamReader stream(session, result.blockSize, key);
    std::optional<Bytes> end;
    if (options.sink) {
        options.sink->begin(result.blockSize, result.blockCount, result.used);
        std::vector<WireBlock> batch;
        while (!(end = stream.nextRaw(batch))) options.sink->batch(std::move(batch));
    } else {
        end = stream.read();
    }
    Reader journal(*end);
    result.blocks = stream.blocks();
    result.batchSizes = stream.batchSizes();
    result.keepAlives += stream.keepAlives();
    const uint32_t journalCode = journal.u32();
    if (journalCode != PROT_BACKUP_JOURNAL_KEY) throw UnexpectedCode(PROT_BACKUP_JOURNAL_KEY, journalCode);
    result.newKey = journal.raw(56);
    journal.expectEnd("journal key");
    result.unsent = readBlockMap(session);
    expectPlain(session.connection(), PROT_BACKUP_FINISHED);
    return result;
}

}  // namespace peer
