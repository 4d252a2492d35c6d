// Reporting into a log, shared by the stores (a store takes each reported
// record), and a view for a store that supplies a log's records in order.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace platform {

// A source that hands each report, as a record of the source's name, to the store.
class RecordSource : public EventSource {
 public:
  RecordSource(std::string name, std::function<Status(EventRecord)> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  Status report(EventKind kind, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings) override;

 private:
  std::string name_;
  std::function<Status(EventRecord)> store_;
};

// A view over a store that supplies all of a log's records at each read (the
// in-memory one).
class RecordsView : public EventLogView {
 public:
  Result<std::uint32_t> recordCount() override;
  Result<std::uint32_t> oldestRecord() override;
  Status seek(std::uint32_t record) override;
  Result<std::vector<EventRecord>> readForward(std::size_t maxBytes) override;

 protected:
  // The log's records, oldest first, numbered consecutively.
  virtual Result<std::vector<EventRecord>> load() = 0;

 private:
  std::uint32_t next_ = 0;  // 0: from the oldest
};

// A message catalog: "0x<id> <template>" lines; templates use %1..%99, %n
// (new line) and %% (a percent sign).
class CatalogMessageFile : public MessageFile {
 public:
  // Throws std::runtime_error on a malformed line.
  explicit CatalogMessageFile(const std::string& text);
  std::optional<std::string> format(std::uint32_t messageId, const std::vector<std::string>& inserts) override;

 private:
  std::map<std::uint32_t, std::string> templates_;
};

// Fills in a message template; an insert number without a string stays as written.
std::string expandMessage(const std::string& templ, const std::vector<std::string>& inserts);

// True when a stored message-file value can name a loadable file.
bool loadableMessageValue(const std::string& value);

}  // namespace platform
