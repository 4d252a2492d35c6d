/*
 * Plays the server's side of a file restore and encodes the attribute records it sends.
 * fileRestore() sends the request and stops on any reply other than PROT_REQUEST_ACCEPTED. For
 * each item it then sends the entry, keep-alives and chunks, reads the agent's answer if the item
 * is answered, and sends the item's end codes before moving to the next item. AttributeRecord
 * keeps its entries in a map keyed by name, so bytes() emits them in ascending key order and a
 * repeated key replaces the earlier value.
 */
#include "peer/file_restore_exchange.h"

#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/reply.h"

namespace peer {

namespace {

void sendItem(Connection& c, const FileItem& item) {
    sendFileEntry(c, item.record, item.counter);
    // Keep-alives go after the entry and before the first chunk. An item with no chunks still gets
    // them.
    for (int i = 0; i < item.keepAlivesBefore; ++i) c.sendCode(PROT_KEEP_ALIVE);
    bool first = true;
    for (const Bytes& chunk : item.chunks) {
        // keepAlivesBetween keep-alives precede every chunk except the first. With three chunks
        // and a count of 2, four keep-alives go out.
        if (!first)
            for (int i = 0; i < item.keepAlivesBetween; ++i) c.sendCode(PROT_KEEP_ALIVE);
        first = false;
        // Chunks carry the item's counter unless chunkCounter gives another one, which lets a test
        // send chunks that do not match their entry.
        sendFileChunk(c, item.chunkCounter.value_or(item.counter), chunk);
    }
}

}  // namespace

void sendFileEntry(Connection& c, const Bytes& record, uint64_t counter) {
    Writer entry;
    entry.u32(PROT_FILE_ENTRY).u32(static_cast<uint32_t>(record.size())).raw(record);
    entry.u32(PROT_FILE_COUNTER).u64(counter);
    c.send(entry);
}

void sendFileChunk(Connection& c, uint64_t counter, const Bytes& chunk) {
    Writer w;
    w.u32(PROT_FILE_DATA_CHUNK).u64(counter).u32(static_cast<uint32_t>(chunk.size())).raw(chunk);
    c.send(w);
}

FileOutcome readFileOutcome(Connection& c) { return readFileOutcome(c, c.readCode()); }

FileOutcome readFileOutcome(Connection& c, uint32_t code) {
    FileOutcome outcome;
    if (code == PROT_FILE_RESTORED) {
        outcome.restored = true;
        outcome.counter = c.readU64();
    } else if (code == PROT_FILE_FAILED) {
        outcome.counter = c.readU64();
        outcome.reason = c.readString();
    } else {
        // Any code other than restored or failed raises, naming PROT_FILE_RESTORED as the expected
        // code.
        throw UnexpectedCode(PROT_FILE_RESTORED, code);
    }
    return outcome;
}

void sendFileEnd(Connection& c) {
    Writer end;
    end.u32(PROT_FILE_DATA_END).u32(PROT_FILE_ENTRY_DONE);
    c.send(end);
}

// Each value is stored already encoded as its tag followed by its payload. Putting a key again
// overwrites the earlier value.
AttributeRecord& AttributeRecord::put(const std::string& key, uint32_t tag, const Bytes& payload) {
    Writer w;
    w.u32(tag).raw(payload);
    entries_[key] = w.bytes();
    return *this;
}

AttributeRecord& AttributeRecord::str(const std::string& key, const Bytes& value) {
    return put(key, 1, Writer().str(value).bytes());
}
AttributeRecord& AttributeRecord::u16(const std::string& key, uint16_t value) {
    return put(key, 4, Writer().u16(value).bytes());
}
AttributeRecord& AttributeRecord::u32(const std::string& key, uint32_t value) {
    return put(key, 6, Writer().u32(value).bytes());
}
AttributeRecord& AttributeRecord::u64(const std::string& key, uint64_t value) {
    return put(key, 8, Writer().u64(value).bytes());
}
AttributeRecord& AttributeRecord::boolean(const std::string& key, bool value) {
    // A boolean is one byte, 1 or 0, with no length prefix.
    return put(key, 10, Bytes(1, value ? 1 : 0));
}
AttributeRecord& AttributeRecord::remove(const std::string& key) {
    entries_.erase(key);
    return *this;
}

Bytes AttributeRecord::bytes() const {
    Writer w;
    w.u32(static_cast<uint32_t>(entries_.size()));
    for (const auto& [key, value] : entries_) w.str(key).raw(value);
    return w.bytes();
}

AttributeRecord fileAttributes(const Bytes& path, uint64_t size, bool directory, const FileTimes& times,
                               const Bytes& srcfs) {
    AttributeRecord r;
    r.str("filePath", path).u64("fileSize", size).boolean("isDirectory", directory);
    r.u64("accessTime", times.access).u64("modifyTime", times.modify).u64("createTime", times.create);
    r.str("srcfs", srcfs);
    // Only an "ntfs" source filesystem gets the two flag entries. The attribute flag value depends
    // on whether the item is a directory.
    if (srcfs == "ntfs") r.u16("mftFlags", 0).u32("attrFlags", directory ? 0x10 : 0x20);
    return r;
}

Bytes fileRestorePayload(const FileRestoreFields& f) {
    Writer w;
    // The fixed layout is: the code, three zero words, the one-byte flag, the destination and
    // volume strings, an empty string, a zero word, two zero bytes, and then any trailing bytes
    // the test supplies.
    w.u32(PROT_FILE_RESTORE).u32(0).u32(0).u32(0).raw(Bytes(1, static_cast<char>(f.useVolumeId)));
    w.str(f.destPath).str(f.volumeId).str("").u32(0).raw(Bytes(2, '\0')).raw(f.trailing);
    return w.bytes();
}

FileRestoreResult fileRestore(Session& session, const FileRestoreFields& fields, const std::vector<FileItem>& items) {
    FileRestoreResult result;
    session.send(fileRestorePayload(fields));
    result.accepted = readReplyCode(session);
    // On refusal, outcomes stays empty and done stays 0.
    if (result.accepted != PROT_REQUEST_ACCEPTED) return result;
    Connection& c = session.connection();
    c.sendCode(PROT_FILE_LIST_BEGIN);
    for (const FileItem& item : items) {
        sendItem(c, item);
        if (item.answered) result.outcomes.push_back(readFileOutcome(c));
        sendFileEnd(c);
    }
    c.sendCode(PROT_FILE_LIST_END);
    // The closing code is stored unchecked, so a test can see whatever the agent sent in place of
    // PROT_FILE_RESTORE_DONE.
    result.done = c.readCode();
    return result;
}

}  // namespace peer
