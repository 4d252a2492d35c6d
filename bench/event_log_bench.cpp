// What a backup's snapshot watcher pays to read the newest records of the
// stand-in's Application log (opening a view, the record count and oldest
// record, a seek to the newest records and the forward reads to the end), and
// what one agent log line pays to go into it. On a short log, and on one that
// has had 300,000 agent log lines (about 40 MB of them) written to it, as
// after a failed backup that logged without end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/event_log.h"
#include "platform/linux/linux_event_log.h"
#include "platform/linux/linux_files.h"

namespace {

namespace fs = std::filesystem;

// One log per history length, kept for the whole run.
class Log {
 public:
  explicit Log(std::int64_t history) {
    std::string tmpl = (fs::temp_directory_path() / "kbench-eventlog-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "eventlog");
    log_ = std::make_unique<platform::FileEventLog>(root_ / "eventlog", std::make_shared<platform::LinuxFiles>(root_));
    // Agent log lines of about 140 bytes each, as the agent writes them.
    auto source = log_->registerSource("kestrad");
    for (std::int64_t i = 0; i < history; ++i)
      if (!source->report(platform::EventKind::Warning, 1, 3, {std::string(100, 'w')}))
        throw std::runtime_error("report failed");
  }
  ~Log() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  platform::EventLog& eventLog() { return *log_; }

 private:
  fs::path root_;
  std::unique_ptr<platform::FileEventLog> log_;
};

Log& logWith(std::int64_t history) {
  static std::map<std::int64_t, std::unique_ptr<Log>> logs;
  auto& log = logs[history];
  if (!log) log = std::make_unique<Log>(history);
  return *log;
}

void BM_EventLogNewestRecords(benchmark::State& state) {
  platform::EventLog& log = logWith(state.range(0)).eventLog();
  std::size_t records = 0;
  for (auto _ : state) {
    auto view = log.open("Application");
    if (!view) state.SkipWithError("open failed");
    auto count = (*view)->recordCount();
    auto oldest = (*view)->oldestRecord();
    if (!count || !oldest || !(*view)->seek(*oldest + *count - 16)) state.SkipWithError("seek failed");
    for (auto batch = (*view)->readForward(65536); batch; batch = (*view)->readForward(65536))
      records += batch->size();
  }
  state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EventLogNewestRecords)->ArgName("history")->Arg(2000)->Arg(300000)->Unit(benchmark::kMicrosecond);

void BM_EventLogReport(benchmark::State& state) {
  Log& log = logWith(state.range(0));
  auto source = log.eventLog().registerSource("kestrad");
  for (auto _ : state)
    if (!source->report(platform::EventKind::Warning, 1, 3, {std::string(100, 'r')})) state.SkipWithError("report failed");
}
BENCHMARK(BM_EventLogReport)->ArgName("history")->Arg(2000)->Arg(300000)->Unit(benchmark::kMicrosecond);

}  // namespace
