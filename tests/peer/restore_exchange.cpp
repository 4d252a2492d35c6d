/*
 * Builds the server's half of a volume restore. restorePayload forms the request, encodeBlock
 * turns each held block into its wire form, and batchMessage lays the blocks out under one MD5.
 * restore drives these in order over a Session: the request, the accept reply, PROT_RESTORE_READY,
 * the batches, PROT_RESTORE_END, then the agent's two closing codes. Each batch header is sealed,
 * but the batch body goes straight onto the connection, outside any envelope.
 */
#include "peer/restore_exchange.h"

#include "peer/backup_exchange.h"
#include "peer/codes.h"
#include "peer/crypto.h"
#include "peer/errors.h"
#include "peer/reply.h"

#include <zlib.h>

namespace peer {

namespace {

// Writes one byte through raw, as a one-character Bytes.
Writer& u8(Writer& w, uint8_t value) { return w.raw(Bytes(1, static_cast<char>(value))); }

// The key as a request carries it: type, K, key, V, IV.
Bytes keyFields(const SessionKey& key) {
    // The same fields as SessionKey::blobPlaintext, without its SHA-1; a 16-byte key and an 8-byte
    // IV give 2+2+16+2+8 = 30 bytes.
    Writer w;
    w.u16(key.type).u16(static_cast<uint16_t>(key.key.size())).raw(key.key);
    w.u16(static_cast<uint16_t>(key.iv.size())).raw(key.iv);
    return w.bytes();
}

Bytes deflateBytes(const Bytes& raw) {
    // compressBound is the worst-case output size; compress then sets length to the bytes it used,
    // and resize keeps only those.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(length, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
        throw Error("compress failed");
    out.resize(length);
    return out;
}

}  // namespace

Bytes restorePayload(const RestoreFields& f) {
    Writer w;
    w.u32(PROT_RESTORE).u32(0).u32(0).u32(0).str(f.deviceId).str("").str("").u32(f.blockSize);
    w.u64(0).u32(0).u32(f.maxBlocksPerBatch).u32(f.encryptionType);
    u8(w, 0);
    u8(w, 0);
    // A flag byte of 1 says the key fields follow; 0 sends none.
    u8(w, f.key ? 1 : 0);
    if (f.key) w.raw(keyFields(*f.key));
    w.raw(f.trailing);
    return w.bytes();
}

WireBlock encodeBlock(const RestoreBlock& block, const std::optional<SessionKey>& key) {
    // The digest is of the raw block, taken before any compression or enciphering.
    WireBlock out{block.number, false, md5(block.raw), block.raw};
    if (block.compress) {
        Bytes packed = deflateBytes(block.raw);
        // The compressed form is kept only when it is strictly shorter than the raw block.
        if (packed.size() < block.raw.size()) {
            out.data = std::move(packed);
            out.compressed = true;
        }
    }
    // Enciphering applies to whichever data was kept, compressed or raw.
    if (key) out.data = blowfishCbc(true, key->key, key->iv, out.data);
    return out;
}

void sendBatchHeader(Session& session, uint16_t count) { session.send(Writer().u32(PROT_BLOCK_BATCH).u16(count)); }

Bytes batchMessage(const std::vector<WireBlock>& blocks, const BatchOptions& options) {
    Bytes message = Writer().u32(PROT_BLOCK_DATA).bytes();
    for (const WireBlock& b : blocks) {
        Writer h;
        // Each block is a 64-bit number, one compressed byte, the digest, a 32-bit data length,
        // then the data.
        h.u64(b.number).raw(Bytes(1, b.compressed ? 1 : 0)).raw(b.digest).u32(static_cast<uint32_t>(b.data.size()));
        message += h.bytes();
        message += b.data;
    }
    // The digest covers the blocks, not the code before them.
    Bytes digest = md5(std::string_view(message).substr(4));
    // Flipping the low bit of the first byte gives a digest that cannot match.
    if (options.corruptDigest) digest[0] = static_cast<char>(digest[0] ^ 1);
    message += Writer().u32(options.digestCode).raw(digest).bytes();
    return message;
}

void sendBatch(Session& session, const std::vector<WireBlock>& blocks, const BatchOptions& options) {
    sendBatchHeader(session, options.announcedCount.value_or(static_cast<uint16_t>(blocks.size())));
    session.connection().send(batchMessage(blocks, options));
}

void sendRestoreEnd(Session& session) {
    Writer end;
    end.u32(PROT_RESTORE_END).u32(0);
    session.send(end);
}

RestoreResult restore(Session& session, const RestoreOptions& options) {
    RestoreResult result;
    session.send(restorePayload(options.fields));
    result.accepted = readReplyCode(session);
    if (result.accepted != PROT_REQUEST_ACCEPTED) return result;
    result.ready = session.connection().readCode();
    if (result.ready != PROT_RESTORE_READY) return result;

    // An agent that fails the restore may close before it has read
    // everything; its answer is read all the same.
    try {
        std::vector<WireBlock> batch;
        for (const RestoreBlock& block : options.blocks) {
            batch.push_back(encodeBlock(block, options.blockKey));
            // A batchLimit of 0 never equals a size after push_back, so every block then goes into
            // one final batch.
            if (batch.size() == options.batchLimit) {
                sendBatch(session, batch);
                batch.clear();
            }
        }
        if (!batch.empty()) sendBatch(session, batch);
        sendRestoreEnd(session);
    } catch (const Error&) {
    }

    result.reply = readReplyCode(session);
    if (result.reply != PROT_REQUEST_ACCEPTED) return result;
    result.complete = session.connection().readCode();
    return result;
}

}  // namespace peer
