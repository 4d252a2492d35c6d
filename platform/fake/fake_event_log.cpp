/*
 * Keeps per-log record vectors in a State shared by shared_ptr with every source and view handed
 * out, so those keep working after the FakeEventLog is gone. Sources append to "Application"
 * through State::append, which numbers and sizes records, and views copy a log's records on each
 * load.
 */
#include "platform/fake/fake_event_log.h"

#include <ctime>
#include <functional>

#include "platform/event_log_view.h"

namespace platform {

void FakeEventLog::State::append(const std::string& log, EventRecord record) {
  auto& next = nextNumber[log];
  // Numbers start at 1 per log and keep rising after trim: records 1..5 trimmed to 2 leave 4 and
  // 5, and the next append gets 6.
  if (next == 0) next = 1;
  record.number = next++;
  record.storedSize = storedRecordSize(record.source, record.strings);
  // A time of 0 counts as unset and becomes the current time; a record added with a time keeps it.
  if (record.time == 0) record.time = std::time(nullptr);
  logs[log].push_back(std::move(record));
}

namespace {

class FakeView : public RecordsView {
 public:
  explicit FakeView(std::function<std::vector<EventRecord>()> source) : source_(std::move(source)) {}

 protected:
  Result<std::vector<EventRecord>> load() override { return source_(); }

 private:
  std::function<std::vector<EventRecord>()> source_;
};

}  // namespace

std::unique_ptr<EventSource> FakeEventLog::registerSource(const std::string& name) {
  auto state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Checked only here, so a source created earlier keeps reporting after failRegister is set.
    if (state->failRegister) {
      setLastError(err::AccessDenied);
      return nullptr;
    }
  }
  return std::make_unique<RecordSource>(name, [state](EventRecord r) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->failReport) return Status::failure(state->failReport);
    // Every source reports into "Application"; its name reaches only the record's source field.
    state->append("Application", std::move(r));
    return Status::success();
  });
}

Result<std::unique_ptr<EventLogView>> FakeEventLog::open(const std::string& log) {
  auto state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->failOpen) return Result<std::unique_ptr<EventLogView>>::failure(state->failOpen);
  }
  return std::unique_ptr<EventLogView>(std::make_unique<FakeView>([state, log] {
    std::lock_guard<std::mutex> lock(state->mutex);
    // operator[] makes an empty entry for an unknown log, so a view of it sees no records instead
    // of failing.
    return state->logs[log];
  }));
}

std::unique_ptr<MessageFile> FakeEventLog::loadMessageFile(const std::string& valueAsStored) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->catalogs.find(valueAsStored);
  // A value loads only when it passes loadableMessageValue and was registered with addMessageFile;
  // otherwise the last error is FileNotFound.
  if (!loadableMessageValue(valueAsStored) || it == state_->catalogs.end()) {
    setLastError(err::FileNotFound);
    return nullptr;
  }
  // The catalog text is parsed here, so malformed registered text throws at load time.
  return std::make_unique<CatalogMessageFile>(it->second);
}

std::vector<EventRecord> FakeEventLog::records(const std::string& log) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->logs.find(log);
  return it == state_->logs.end() ? std::vector<EventRecord>{} : it->second;
}

void FakeEventLog::add(const std::string& log, EventRecord record) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->append(log, std::move(record));
}

void FakeEventLog::trim(const std::string& log, std::size_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& records = state_->logs[log];
  // Keeps the newest `count` records; a count at or above the size changes nothing.
  if (records.size() > count) records.erase(records.begin(), records.end() - count);
}

void FakeEventLog::failRegister(bool fail) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failRegister = fail;
}

void FakeEventLog::failReport(Code code) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failReport = code;
}

void FakeEventLog::failOpen(Code code) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failOpen = code;
}

void FakeEventLog::addMessageFile(const std::string& value, const std::string& catalog) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->catalogs[value] = catalog;
}

}  // namespace platform
