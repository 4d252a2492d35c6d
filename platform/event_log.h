// The system event log: sources report records into a named log ("Application");
// views read a log's records forward from a record number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class EventKind : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

struct EventRecord {
  std::uint32_t number = 0;
  std::uint32_t eventId = 0;
  EventKind kind = EventKind::Information;
  std::uint16_t category = 0;
  std::string source;
  std::vector<std::string> strings;
  std::int64_t time = 0;  // seconds since 1970
  // The record's size as the system would store it (56 + the strings, rounded to 4).
  std::size_t storedSize = 0;
};

// The size a record with these strings takes in the log.
std::size_t storedRecordSize(const std::string& source, const std::vector<std::string>& strings);

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual Status report(EventKind kind, std::uint16_t category, std::uint32_t eventId,
                        const std::vector<std::string>& strings) = 0;
};

class EventLogView {
 public:
  virtual ~EventLogView() = default;
  virtual Result<std::uint32_t> recordCount() = 0;
  virtual Result<std::uint32_t> oldestRecord() = 0;
  // Succeeds only when that record exists; the next read starts there.
  virtual Status seek(std::uint32_t record) = 0;
  // The next records, at least one, together at most maxBytes (storedSize);
  // HandleEof at the end of the log, InsufficientBuffer when the next record
  // alone is larger than maxBytes.
  virtual Result<std::vector<EventRecord>> readForward(std::size_t maxBytes) = 0;
};

// A loaded message catalog.
class MessageFile {
 public:
  virtual ~MessageFile() = default;
  virtual std::optional<std::string> format(std::uint32_t messageId, const std::vector<std::string>& inserts) = 0;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Sources report into the "Application" log; null on failure.
  virtual std::unique_ptr<EventSource> registerSource(const std::string& name) = 0;
  virtual Result<std::unique_ptr<EventLogView>> open(const std::string& log) = 0;
  // Null when the file named by the stored value cannot be loaded.
  virtual std::unique_ptr<MessageFile> loadMessageFile(const std::string& valueAsStored) = 0;
};

}  // namespace platform
