/*
 * Tests the Logger's file, event-log and network sinks on a fake platform. SetUp makes a directory
 * for each test, installs a Platform with fake files, process, event log and registry, and points
 * theAgentOptions at the directory. TearDown detaches every sink before removing the platform and
 * the directory, so no sink outlives the fakes it writes through. The file tests check the naming
 * of numbered files, appending, whole lines under concurrent logging, size-based rotation, the
 * shifting of older files, and what happens when a file cannot be opened or rotated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/fake_event_log.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_registry.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

namespace fs = std::filesystem;

namespace {

using winutil::Logger;

class LogSinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep the directories of concurrent runs, and of each test,
    // apart.
    dir_ = fs::temp_directory_path() / ("kestrad-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    auto p = std::make_unique<platform::Platform>();
    // Paths given with a drive letter are mapped under dir_/drives, as the drive-letter test
    // shows.
    p->files = std::make_shared<platform::FakeFiles>(dir_ / "drives");
    p->process = process_;
    p->eventLog = eventLog_;
    p->registry = registry_;
    platform::install(std::move(p));
    theAgentOptions = std::make_shared<AgentOptions>(dir_.string());
  }
  void TearDown() override {
    Logger::instance()->setFileLogger(nullptr);
    Logger::instance()->setSystemLogger(nullptr);
    Logger::instance()->setNetLogger(nullptr);
    theAgentOptions.reset();
    platform::install(nullptr);
    fs::remove_all(dir_);
  }

  fs::path logFile(int n = 0) const { return fs::path(winutil::logFilePath(n)); }

  static void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::shared_ptr<platform::FakeProcess> process_ = std::make_shared<platform::FakeProcess>();
  std::shared_ptr<platform::FakeEventLog> eventLog_ = std::make_shared<platform::FakeEventLog>();
  std::shared_ptr<platform::FakeRegistry> registry_ = std::make_shared<platform::FakeRegistry>();
};

// The number goes between the name and the extension, and file 0 has no number.
TEST_F(LogSinksTest, LogFilePathsAreNumberedBeforeTheExtension) {
  EXPECT_EQ(winutil::logFilePath(0), dir_.string() + "/log/kestrad.log");
  EXPECT_EQ(winutil::logFilePath(3), dir_.string() + "/log/kestrad.3.log");
  EXPECT_EQ(winutil::logFilePath(10), dir_.string() + "/log/kestrad.10.log");
}

TEST_F(LogSinksTest, FileSinkAppendsWholeLines) {
  writeFile(logFile(), "earlier run\n");
  Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(logFile().string()));
  testing::internal::CaptureStdout();
  Logger::instance()->log(winutil::INFO) << "first";
  Logger::instance()->log(winutil::DEBUG) << "second";
  const std::string out = testing::internal::GetCapturedStdout();
  // Text already in the file is kept, and the file receives exactly what the console printed for
  // the same calls.
  EXPECT_EQ(readFile(logFile()), "earlier run\n" + out);
}

TEST_F(LogSinksTest, FileOnADriveLetterPathGoesUnderTheDrives) {
  theAgentOptions->setLogDir("C:\\kestrad\\log");
  fs::create_directories(dir_ / "drives/C/kestrad/log");
  winutil::FileLogger file(theAgentOptions->getLogFile());
  file.log(winutil::INFO, "line");
  // FileLogger::log writes the text as given plus a newline, without the prefix that Logger adds
  // to console and file lines.
  EXPECT_EQ(readFile(dir_ / "drives/C/kestrad/log/kestrad.log"), "line\n");
}

TEST_F(LogSinksTest, LinesFromManyThreadsStayWhole) {
  Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(logFile().string()));
  constexpr int threads = 4, lines = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < lines; ++i)
        Logger::instance()->log(winutil::INFO) << "thread " << t << " line " << i << " " << std::string(50, 'a' + t);
    });
  }
  for (auto& w : workers) w.join();
  const std::string out = testing::internal::GetCapturedStdout();

  std::istringstream file(readFile(logFile()));
  std::vector<int> next(threads, 0);
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    int t = -1, i = -1;
    // The first 20 characters of each line are skipped before the level and message are parsed.
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "  INFO thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its own order
    // Each line ends with its own thread's 50-letter tail, so no line was split or interleaved
    // with another.
    EXPECT_EQ(line.substr(line.size() - 51), " " + std::string(50, 'a' + t)) << line;
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
  // The console and the file received the lines in the same order.
  EXPECT_EQ(out, readFile(logFile()));
}

TEST_F(LogSinksTest, FileSinkInstalledWhileAnotherThreadLogs) {
  // A control handler may log while the start-up installs the file sink.
  constexpr int before = 500, after = 500;
  std::atomic<int> written{0};
  std::atomic<bool> installed{false};
  testing::internal::CaptureStdout();
  std::thread other([&] {
    // The writer keeps going until it has logged 500 lines that began after it saw the flag set.
    for (int i = 0, left = after; left > 0; ++i) {
      const bool seen = installed;
      Logger::instance()->log(winutil::WARN) << "line " << i;
      ++written;
      if (seen) --left;
    }
  });
  while (written < before) std::this_thread::yield();
  Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(logFile().string()));
  installed = true;
  other.join();
  testing::internal::GetCapturedStdout();

  // The file holds whole lines and, from its first one on, every later line.
  std::istringstream file(readFile(logFile()));
  std::string line;
  int first = -1, count = 0;
  while (std::getline(file, line)) {
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "  WARN line %d", &i), 1) << line;
    if (first < 0) first = i;
    EXPECT_EQ(i, first + count++) << line;
  }
  EXPECT_GE(first, before);
  // first + count equal to written means the file has every line from its first to the last one
  // written, with no gap.
  EXPECT_EQ(first + count, written.load());
  EXPECT_GE(count, after);
}

TEST_F(LogSinksTest, RotatesWhenTheLineWouldPassTheThreshold) {
  const std::uint64_t limit = winutil::FileLogger::rotationThreshold;
  // A line is appended while the size plus the line's length stays within the threshold. Here
  // limit − 76 + 76 = limit, so the file grows to limit + 1 with the newline. The next 100-byte
  // line would pass the threshold, so the file moves to .1 and a new file starts with that line.
  const std::string old(limit - 76, 'o');
  writeFile(logFile(), old);
  winutil::FileLogger file(logFile().string());

  const std::string fits(76, 'a');
  file.log(winutil::INFO, fits);  // exactly at the threshold: appended
  EXPECT_EQ(fs::file_size(logFile()), limit + 1);
  EXPECT_FALSE(fs::exists(logFile(1)));

  const std::string next(100, 'b');
  file.log(winutil::INFO, next);
  EXPECT_EQ(readFile(logFile()), next + "\n");
  EXPECT_EQ(readFile(logFile(1)), old + fits + "\n");

  file.log(winutil::INFO, "c");
  EXPECT_EQ(readFile(logFile()), next + "\nc\n");
}

// With ten older files present, rotation drops .10, moves each file n to n + 1 and moves the live
// file to .1; no .11 is created.
TEST_F(LogSinksTest, RotationKeepsTenOlderFiles) {
  for (int n = 1; n <= 10; ++n) writeFile(logFile(n), std::to_string(n));
  writeFile(logFile(), std::string(winutil::FileLogger::rotationThreshold - 10, 'x'));
  winutil::FileLogger file(logFile().string());
  file.log(winutil::WARN, std::string(20, 'y'));

  EXPECT_EQ(readFile(logFile()), std::string(20, 'y') + "\n");
  EXPECT_EQ(fs::file_size(logFile(1)), winutil::FileLogger::rotationThreshold - 10);
  for (int n = 2; n <= 10; ++n) EXPECT_EQ(readFile(logFile(n)), std::to_string(n - 1)) << n;
  EXPECT_FALSE(fs::exists(logFile(11)));
}

// A file in a missing directory cannot be opened. A warning with the path goes to the console,
// console logging goes on, and neither the directory nor the file is created.
TEST_F(LogSinksTest, FileThatCannotBeOpenedIsReportedOnce) {
  const std::string missing = (dir_ / "no-such-dir" / "kestrad.log").string();
  testing::internal::CaptureStdout();
  auto file = std::make_shared<winutil::FileLogger>(missing);
  Logger::instance()->setFileLogger(file);
  Logger::instance()->log(winutil::INFO) << "still on the console";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  WARN Failed to open log file: " + missing + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  INFO still on the console\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LogSinksTest, FailedRotationKeepsAppendingAndLosesNoLine) {
  // A non-empty directory at .10 makes the removal step of rotation fail.
  fs::create_directories(logFile(10) / "blocker");  // cannot be removed
  writeFile(logFile(9), "nine");
  const std::string full(winutil::FileLogger::rotationThreshold, 'x');
  writeFile(logFile(), full);
  auto net = std::make_shared<winutil::NetLogger>(1024);
  Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(logFile().string()));
  Logger::instance()->setNetLogger(net);

  testing::internal::CaptureStdout();
  Logger::instance()->log(winutil::INFO) << "first";
  Logger::instance()->log(winutil::INFO) << "second";
  const std::string out = testing::internal::GetCapturedStdout();

  // Both lines are still appended to the full file, and .9 is unmoved, so the second line did not
  // try to rotate again; the net sink also receives both records.
  EXPECT_EQ(readFile(logFile()), full + out);
  EXPECT_EQ(readFile(logFile(9)), "nine");  // not shifted again by the second line
  EXPECT_TRUE(fs::is_directory(logFile(10)));
  EXPECT_EQ(net->pending().second, 27u);  // both records
}

TEST_F(LogSinksTest, FailedRotationIsTriedAgainAtTheNextThreshold) {
  const std::uint64_t limit = winutil::FileLogger::rotationThreshold;
  const fs::path blocker = logFile(10) / "blocker";
  fs::create_directories(blocker);
  const std::string full(limit, 'x');
  writeFile(logFile(), full);
  winutil::FileLogger file(logFile().string());
  // After a failed rotation, the next try waits for a new threshold. The small line written after
  // the blocker is removed does not rotate, while a line of threshold length does, moving
  // everything written so far to .1.
  file.log(winutil::INFO, "failed");
  fs::remove(blocker);
  file.log(winutil::INFO, "below the next threshold");
  EXPECT_FALSE(fs::exists(logFile(1)));

  const std::string crossing(limit, 'c');
  file.log(winutil::INFO, crossing);
  EXPECT_EQ(readFile(logFile()), crossing + "\n");
  EXPECT_EQ(readFile(logFile(1)), full + "failed\nbelow the next threshold\n");
  file.log(winutil::INFO, "after");  // the limit is 1 MiB again
  // The live file held limit + 1 bytes, so "after" rotates again, and the new .1 is that file.
  EXPECT_EQ(fs::file_size(logFile(1)), limit + 1);
  EXPECT_EQ(readFile(logFile()), "after\n");
}

TEST_F(LogSinksTest, EventLogSinkReportsTextAloneByLevel) {
  process_->program = "C:\\Program Files\\kestrad\\kestrad.exe";
  Logger::instance()->setSystemLogger(std::make_unique<winutil::WindowsSystemLogger>("kestrad"));
  testing::internal::CaptureStdout();
  Logger::instance()->log(winutil::ERROR) << "e";
  Logger::instance()->log(winutil::WARN) << "Service is shutting down";
  Logger::instance()->log(winutil::INFO) << "i";
  Logger::instance()->log(winutil::DEBUG) << "d";
  // Only ERROR and WARN map to their own event kinds; DEBUG and level 7 become information events.
  Logger::instance()->log(7) << "u";
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Could not register"), std::string::npos);

  using K = platform::EventKind;
  const std::vector<std::pair<K, std::string>> expected = {
      {K::Error, "e"}, {K::Warning, "Service is shutting down"}, {K::Information, "i"},
      {K::Information, "d"}, {K::Information, "u"}};
  // Each record carries only the message text, without the console prefix, under category 1 and
  // event ID 3.
  const auto records = eventLog_->records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kind, expected[i].first) << i;
    EXPECT_EQ(records[i].strings, std::vector<std::string>{expected[i].second}) << i;
    EXPECT_EQ(records[i].source, "kestrad");
    EXPECT_EQ(records[i].category, 1);
    EXPECT_EQ(records[i].eventId, 3u);
  }

  // The source is registered under the EventLog Application key, with the program path as both
  // message files.
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrad";
  const auto program = platform::RegValue::string(process_->program, platform::ValueType::ExpandString);
  EXPECT_EQ(registry_->value(key, "EventMessageFile"), program);
  EXPECT_EQ(registry_->value(key, "CategoryMessageFile"), program);
  EXPECT_EQ(registry_->value(key, "TypesSupported"), platform::RegValue::dword(7));
  EXPECT_EQ(registry_->value(key, "CategoryCount"), platform::RegValue::dword(1));
}

TEST_F(LogSinksTest, UnregisteredEventSourceIsReportedAndSkipped) {
  // When registering the source fails, an error goes to the console and no events are written, yet
  // the registry key is still created.
  eventLog_->failRegister(true);
  testing::internal::CaptureStdout();
  Logger::instance()->setSystemLogger(std::make_unique<winutil::WindowsSystemLogger>("kestrad"));
  Logger::instance()->log(winutil::INFO) << "not an event";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ERROR Could not register NT event source\n"), std::string::npos) << out;
  EXPECT_TRUE(eventLog_->records().empty());
  EXPECT_TRUE(registry_->hasKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrad"));
}

}  // namespace
