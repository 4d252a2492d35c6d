/*
 * Tests winutil::Logger, a process-wide singleton whose log(level) and logOwn(level) return a
 * LogStream that gathers streamed values into one line. That line goes to three places: standard
 * output with a timestamp and level column, an optional system logger as bare text, and an encoded
 * record queued in the calling thread's NetLogger. An optional LineGate can refuse or amend what
 * standard output and the system logger get, while the NetLogger always sees the text as logged.
 * The NetLogger tests cover its record layout, which is a big-endian code and length followed by
 * the text. They also cover its byte capacity and the withholding of records until proven() is
 * called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <regex>
#include <thread>

#include "winutil/logger.h"

namespace {

using winutil::Logger;

// Records what the event-log sink receives.
class RecordingSystemLogger : public winutil::SystemLogger {
 public:
  // One call to log as the sink received it.
  struct Entry {
    unsigned level;
    std::string text;
  };
  // entries points at a vector the test owns; the logger only appends to it.
  explicit RecordingSystemLogger(std::vector<Entry>* entries)
      : SystemLogger("test"), entries_(entries) {}
  // Appending every call keeps order, level and text, so tests can check all three without a real
  // event log.
  void log(unsigned level, const std::string& text) override { entries_->push_back({level, text}); }

 private:
  std::vector<Entry>* entries_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The logger is a singleton, so each test's sinks and gate are cleared here; otherwise they
  // would receive the next test's lines.
  void TearDown() override {
    Logger::instance()->setSystemLogger(nullptr);
    Logger::instance()->setNetLogger(nullptr);
    Logger::instance()->setLineGate(nullptr);
  }

  // Returns everything written to standard output while body ran, using gtest's internal capture.
  static std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }
};

// The records queued in a NetLogger, decoded as (code, text).
std::vector<std::pair<std::uint32_t, std::string>> records(const winutil::NetLogger& net) {
  // pending() yields the queued bytes as a pointer and a byte count without removing them.
  const auto [data, size] = net.pending();
  std::vector<std::pair<std::uint32_t, std::string>> out;
  // Reads a big-endian 32-bit value, so bytes 00 00 00 03 give 3.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
           std::uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  // Each record has an 8-byte header (code, then text length) before its text; "abc" takes 11
  // bytes, so the next record starts at 11. A tail shorter than 8 bytes is ignored.
  for (std::size_t at = 0; at + 8 <= size;) {
    const std::uint32_t length = be32(at + 4);
    out.emplace_back(be32(at), std::string(reinterpret_cast<const char*>(data) + at + 8, length));
    at += 8 + length;
  }
  return out;
}

TEST_F(LoggerTest, LineHasTimeRightAlignedLevelAndText) {
  struct Case {
    unsigned level;
    const char* column;
  } cases[] = {{winutil::ERROR, " ERROR "}, {winutil::WARN, "  WARN "}, {winutil::INFO, "  INFO "},
               {winutil::DEBUG, " DEBUG "}, {7, " UNKNOWN "},           {0, " UNKNOWN "}};
  // The stamp is exactly 20 characters: YYYY-Mon-DD HH:MM:SS is 4+1+3+1+2+1+8. The level name
  // follows, right-aligned in five columns between single spaces. Any level other than the four
  // known ones, 0 and 7 included, prints UNKNOWN.
  const std::regex stamp(R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}$)");
  for (const auto& c : cases) {
    const std::string out =
        captured([&] { Logger::instance()->log(c.level) << "Service is shutting down"; });
    // Guards the substr calls below, which assume the stamp's 20 characters are present.
    ASSERT_GE(out.size(), 20u);
    EXPECT_TRUE(std::regex_match(out.substr(0, 20), stamp)) << out;
    EXPECT_EQ(out.substr(20), std::string(c.column) + "Service is shutting down\n");
  }
}

TEST_F(LoggerTest, StreamsNumbersAndManipulators) {
  const std::string out = captured([] {
    Logger::instance()->log(winutil::INFO)
        << "n=" << std::uint32_t(4294967295u) << " " << std::int32_t(-5) << " "
        << std::uint64_t(18446744073709551615ull) << " " << std::fixed << std::setprecision(2)
        << 1.5;
  });
  // Manipulators act on the line's own stream, so 1.5 prints as "1.50"; the largest 32- and 64-bit
  // unsigned values print in full.
  EXPECT_NE(out.find("  INFO n=4294967295 -5 18446744073709551615 1.50\n"), std::string::npos) << out;
}

// A stream that is never written to produces nothing anywhere, even at ERROR and with all three
// sinks installed.
TEST_F(LoggerTest, EmptyStreamWritesNothing) {
  std::vector<RecordingSystemLogger::Entry> events;
  Logger::instance()->setSystemLogger(std::make_unique<RecordingSystemLogger>(&events));
  auto net = std::make_shared<winutil::NetLogger>(64);
  Logger::instance()->setNetLogger(net);
  const std::string out = captured([] { Logger::instance()->log(winutil::ERROR); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(net->pending().second, 0u);
}

TEST_F(LoggerTest, SystemAndNetSinksGetTheTextAlone) {
  std::vector<RecordingSystemLogger::Entry> events;
  Logger::instance()->setSystemLogger(std::make_unique<RecordingSystemLogger>(&events));
  auto net = std::make_shared<winutil::NetLogger>(1024);
  Logger::instance()->setNetLogger(net);
  captured([] {
    Logger::instance()->log(winutil::ERROR) << "e";
    Logger::instance()->log(winutil::WARN) << "w";
    Logger::instance()->log(winutil::INFO) << "i";
    Logger::instance()->log(winutil::DEBUG) << "d";
    Logger::instance()->log(7) << "seven";
  });
  // The system logger gets every level, DEBUG and the unknown 7 included, with the bare text and
  // no stamp or level column.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].level, unsigned(winutil::DEBUG));
  EXPECT_EQ(events[3].text, "d");
  EXPECT_EQ(events[4].text, "seven");

  // DEBUG never reaches the server; other unknown levels travel as errors.
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0xE1E7EFEE, "e"}, {0xE1E7EFEF, "w"}, {0xE1E7EFF0, "i"}, {0xE1E7EFEE, "seven"}};
  // Each level travels as its own code; the record keeps the text exactly as logged.
  EXPECT_EQ(records(*net), expected);
}

// The stream takes the sinks present when it is created. The logger and NetLogger installed
// afterward get nothing from it, even though the stream only ends when the lambda returns.
TEST_F(LoggerTest, SinksAreCapturedWhenTheStreamIsCreated) {
  std::vector<RecordingSystemLogger::Entry> events;
  auto net = std::make_shared<winutil::NetLogger>(1024);
  captured([&] {
    winutil::LogStream early = Logger::instance()->log(winutil::INFO);
    early << "before";
    Logger::instance()->setSystemLogger(std::make_unique<RecordingSystemLogger>(&events));
    Logger::instance()->setNetLogger(net);
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(net->pending().second, 0u);
}

TEST_F(LoggerTest, NetLoggerIsPerThread) {
  auto net = std::make_shared<winutil::NetLogger>(1024);
  Logger::instance()->setNetLogger(net);
  captured([] {
    std::thread other([] {
      // A new thread starts with no NetLogger even when the main thread has one, so the line it
      // logs never lands in the main thread's queue.
      EXPECT_EQ(Logger::instance()->getNetLogger(), nullptr);
      Logger::instance()->log(winutil::INFO) << "other thread";
    });
    other.join();
  });
  EXPECT_EQ(Logger::instance()->getNetLogger(), net);
  EXPECT_EQ(net->pending().second, 0u);
}

// A gate decides for standard output, the event log and the file, and may
// add to what they write; it is told the agent's own lines. The NetLogger
// gets every line as it was logged.
TEST_F(LoggerTest, GatedLinesStillReachTheNetLoggerAsLogged) {
  struct EvenLines : winutil::LineGate {
    // The gate is told the level and whether the line came through logOwn, and it may edit the
    // text. Returning false drops the line from standard output and the event log. Here the
    // odd-numbered calls are refused: a is call 1 (dropped), b call 2 (kept), c call 3 (dropped),
    // d call 4 (kept).
    bool admit(unsigned, bool own, std::string& text) override {
      if (own) text += " (own)";
      return ++lines % 2 == 0;
    }
    int lines = 0;
  };
  std::vector<RecordingSystemLogger::Entry> events;
  Logger::instance()->setSystemLogger(std::make_unique<RecordingSystemLogger>(&events));
  auto net = std::make_shared<winutil::NetLogger>(1024);
  Logger::instance()->setNetLogger(net);
  Logger::instance()->setLineGate(std::make_shared<EvenLines>());
  const std::string out = captured([] {
    Logger::instance()->log(winutil::WARN) << "a";
    Logger::instance()->logOwn(winutil::WARN) << "b";
    Logger::instance()->log(winutil::WARN) << "c";
    Logger::instance()->log(winutil::WARN) << "d";
    // With no gate, e passes unchanged; the " (own)" suffix came only from the gate.
    Logger::instance()->setLineGate(nullptr);
    Logger::instance()->logOwn(winutil::WARN) << "e";
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "b (own)");
  EXPECT_EQ(events[1].text, "d");
  EXPECT_EQ(events[2].text, "e");
  // a was refused by the gate, so its line never reached standard output.
  EXPECT_EQ(out.find(" a\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN b (own)\n"), std::string::npos) << out;
  const auto queued = records(*net);
  // All five lines are queued, including the refused a and c. b is queued as "b" because the
  // gate's edit does not reach the NetLogger.
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(queued[1].second, "b");
}

// A connection's queue holds nothing until its first record, then what its
// records need, never more than its capacity.
TEST(NetLoggerTest, HoldsOnlyWhatItsRecordsNeed) {
  winutil::NetLogger net;
  // The default capacity is 307200 bytes.
  EXPECT_EQ(net.capacity(), 307200u);
  EXPECT_EQ(net.held(), 0u);
  net.log(winutil::DEBUG, "not queued");
  // DEBUG records are never queued, so the queue still holds no memory.
  EXPECT_EQ(net.held(), 0u);
  net.log(winutil::ERROR, "Closing connection: Protocol version mismatch");
  EXPECT_GE(net.held(), net.pending().second);
  // held() is the memory the queue keeps, which covers the pending bytes but stays well under the
  // capacity for one small record.
  EXPECT_LE(net.held(), 1024u);
  // 45 characters of text plus the 8-byte header make 53.
  EXPECT_EQ(net.takePending().size(), 53u);
  EXPECT_LE(net.held(), 1024u);

  // 92 characters plus 8 header bytes are 100; 3072 records fill 307200 exactly, and the other 928
  // of the 4000 are dropped.
  const std::string text(92, 'x');  // 100-byte records
  std::size_t queued = 0;
  for (int i = 0; i < 4000; ++i) {
    net.log(winutil::INFO, text);
    queued = std::max(queued, net.pending().second);
    ASSERT_LE(net.held(), net.capacity());
  }
  EXPECT_EQ(queued, 307200u);
  EXPECT_EQ(records(net).size(), 3072u);
  net.log(winutil::INFO, "");  // 8 bytes: dropped at the cap
  EXPECT_EQ(net.pending().second, 307200u);
  EXPECT_EQ(net.held(), 307200u);
}

TEST(NetLoggerTest, DropsWholeRecordsThatDoNotFit) {
  // The capacity of 100 bytes bounds the pending bytes; a record that would cross it is dropped
  // whole rather than cut.
  winutil::NetLogger net(100);
  net.log(winutil::INFO, std::string(72, 'x'));  // 80 bytes: 20 left
  net.log(winutil::INFO, std::string(16, 'y'));  // 24 bytes: dropped
  net.log(winutil::WARN, std::string(8, 'z'));   // 16 bytes: queued
  net.log(winutil::ERROR, "");                   // 8 bytes: does not fit the last 4
  const auto queued = records(net);
  ASSERT_EQ(queued.size(), 2u);
  // The dropped 24-byte record leaves no gap, so the WARN record follows the first one directly.
  EXPECT_EQ(queued[1], std::make_pair(std::uint32_t(0xE1E7EFEF), std::string(8, 'z')));
  // 80 + 16 = 96; the final 8-byte record did not fit in the 4 bytes left.
  EXPECT_EQ(net.pending().second, 96u);
  EXPECT_LE(net.held(), 100u);
}

TEST(NetLoggerTest, TakePendingCopiesAndEmpties) {
  winutil::NetLogger net(64);
  net.log(winutil::INFO, "abc");
  // An 8-byte header (level code, then length 3, big-endian) precedes "abc"; taking returns the
  // bytes and empties the queue.
  EXPECT_EQ(net.takePending(), std::string("\xE1\xE7\xEF\xF0\x00\x00\x00\x03" "abc", 11));
  EXPECT_EQ(net.pending().second, 0u);
  net.log(winutil::ERROR, "x");
  // 8 header bytes plus one byte of text.
  EXPECT_EQ(net.takePending().size(), 9u);
}

}  // namespace

namespace {

// While records are withheld only the shown ones are queued; the proof
// queues the withheld ones behind them, and the two share one capacity.
TEST(NetLoggerTest, WithheldRecordsWaitForTheProof) {
  using Records = std::vector<std::pair<std::uint32_t, std::string>>;
  winutil::NetLogger net(64);
  // From here logged records are held back; only show() queues a record for sending.
  net.withhold();
  EXPECT_TRUE(net.withholding());
  net.log(winutil::WARN, "generating new RSA private key!");  // 39 bytes
  net.show(winutil::WARN, "refused");                          // 15 bytes
  // Withheld and shown records share the 64 bytes: 39 + 15 + 9 = 63, leaving 1.
  net.log(winutil::INFO, "x");                                 // 9 bytes: 1 left
  net.show(winutil::ERROR, "y");                               // does not fit
  // While withholding, only the shown record is pending.
  EXPECT_EQ(records(net), (Records{{0xE1E7EFEF, "refused"}}));
  // Taking the shown bytes frees their room before proven() adds the withheld records.
  net.takePending();
  // proven() queues the withheld records in logging order and ends withholding.
  net.proven();
  EXPECT_FALSE(net.withholding());
  EXPECT_EQ(records(net), (Records{{0xE1E7EFEF, "generating new RSA private key!"}, {0xE1E7EFF0, "x"}}));
  // After the proof, log queues directly again.
  net.log(winutil::ERROR, "z");
  EXPECT_EQ(records(net).back(), std::make_pair(std::uint32_t(0xE1E7EFEE), std::string("z")));
}

}  // namespace
