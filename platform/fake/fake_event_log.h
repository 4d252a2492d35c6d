// An in-memory event log for unit tests: records kept per log, inspectable,
// with scripted failures and message catalogs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace platform {

class FakeEventLog : public EventLog {
 public:
  std::unique_ptr<EventSource> registerSource(const std::string& name) override;
  Result<std::unique_ptr<EventLogView>> open(const std::string& log) override;
  std::unique_ptr<MessageFile> loadMessageFile(const std::string& valueAsStored) override;

  // The records of a log, oldest first.
  std::vector<EventRecord> records(const std::string& log = "Application") const;
  // Appends a record as another source would (number, size and time filled in).
  void add(const std::string& log, EventRecord record);
  // Drops the oldest records so that `count` remain (numbers stay).
  void trim(const std::string& log, std::size_t count);
  // registerSource fails while set.
  void failRegister(bool fail);
  // report fails with `code` while non-zero.
  void failReport(Code code);
  // open fails with `code` while non-zero.
  void failOpen(Code code);
  // Makes the stored value `value` load as this catalog text.
  void addMessageFile(const std::string& value, const std::string& catalog);

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<EventRecord>> logs;
    std::map<std::string, std::uint32_t> nextNumber;
    std::map<std::string, std::string> catalogs;
    bool failRegister = false;
    Code failReport = 0, failOpen = 0;
    void append(const std::string& log, EventRecord record);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
