// The server's side of a file restore: the request, one attribute record
// and the data chunks per item, the agent's per-item answers and the end
// of the list.
#pragma once

#include "peer/session.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// A key/value attribute record: a 32-bit entry count, then per entry the
// key (32-bit length and bytes) and the value (32-bit tag and payload), in
// ascending key order.
class AttributeRecord {
public:
    AttributeRecord& str(const std::string& key, const Bytes& value);  // tag 1
    AttributeRecord& u16(const std::string& key, uint16_t value);      // tag 4
    AttributeRecord& u32(const std::string& key, uint32_t value);      // tag 6
    AttributeRecord& u64(const std::string& key, uint64_t value);      // tag 8
    AttributeRecord& boolean(const std::string& key, bool value);      // tag 10
    AttributeRecord& remove(const std::string& key);

    Bytes bytes() const;

private:
    AttributeRecord& put(const std::string& key, uint32_t tag, const Bytes& payload);

    std::map<std::string, Bytes> entries_;
};

struct FileTimes {
    uint64_t access = 0;
    uint64_t modify = 0;
    uint64_t create = 0;
};

// The record of one item: "filePath", "fileSize", "isDirectory", the three
// times and "srcfs" (with "mftFlags" and "attrFlags" for "ntfs").
AttributeRecord fileAttributes(const Bytes& path, uint64_t size, bool directory, const FileTimes& times,
                               const Bytes& srcfs = "ntfs");

struct FileRestoreFields {
    uint8_t useVolumeId = 0;
    Bytes destPath;
    Bytes volumeId;
    Bytes trailing;  // bytes after the last field
};

// PROT_FILE_RESTORE and the request fields.
Bytes fileRestorePayload(const FileRestoreFields& fields);

struct FileItem {
    Bytes record;
    uint64_t counter = 0;
    std::vector<Bytes> chunks;
    int keepAlivesBefore = 0;                 // before the first chunk
    int keepAlivesBetween = 0;                // after the first chunk
    std::optional<uint64_t> chunkCounter;     // the counter the chunks carry
    bool answered = true;                     // false: the agent sends no answer for it
};

struct FileOutcome {
    uint64_t counter = 0;
    bool restored = false;
    Bytes reason;  // of a failed item
};

struct FileRestoreResult {
    uint32_t accepted = 0;
    std::vector<FileOutcome> outcomes;  // one per answered item
    uint32_t done = 0;                  // PROT_FILE_RESTORE_DONE, or the code instead
};

// The steps of one item, for a server that streams its files: the entry
// with its record and counter, one data chunk, the agent's answer, and the
// item's end codes (PROT_FILE_DATA_END, PROT_FILE_ENTRY_DONE).
void sendFileEntry(Connection& connection, const Bytes& record, uint64_t counter);
void sendFileChunk(Connection& connection, uint64_t counter, const Bytes& chunk);
FileOutcome readFileOutcome(Connection& connection);
// The rest of an answer whose code has been read.
FileOutcome readFileOutcome(Connection& connection, uint32_t code);
void sendFileEnd(Connection& connection);

// Plays the exchange; an item's answer is read before its end codes go out.
FileRestoreResult fileRestore(Session& session, const FileRestoreFields& fields, const std::vector<FileItem>& items);

}  // namespace peer
