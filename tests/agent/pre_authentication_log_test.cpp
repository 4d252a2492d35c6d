#include "agent/pre_authentication_log.h"

#include "tests/e2e/refused_proof_counts.h"
#include "tests/volume/log_capture.h"
#include "winutil/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testutil::ProofCounts;
using testutil::proofCountsOf;

class FakeClock {
 public:
  PreAuthenticationLog::Clock clock() {
    return [this] { return now; };
  }
  std::chrono::steady_clock::time_point now{1h};
};

// A log under a fake clock, the lines its sinks receive, and the records
// queued for the connection of the test's thread.
class PreAuthenticationLogTest : public ::testing::Test {
 protected:
  PreAuthenticationLogTest() { winutil::Logger::instance()->setNetLogger(records); }
  ~PreAuthenticationLogTest() override { winutil::Logger::instance()->setNetLogger(nullptr); }

  // One line of a connection from `source` whose server has not proved its
  // key; with `allowFile`, the server sent the key of that file.
  void unproven(const std::string& source, const std::string& text, unsigned level = winutil::ERROR,
                const std::string& allowFile = "") {
    PreAuthenticationLog::Mark mark(log, source);
    if (!allowFile.empty()) mark.keyAllowed(allowFile);
    winutil::Logger::instance()->log(level) << text;
  }
  // One line of the agent's own, written on the thread of such a connection.
  void own(const std::string& source, const std::string& text, unsigned level) {
    const PreAuthenticationLog::Mark mark(log, source);
    winutil::Logger::instance()->logOwn(level) << text;
  }
  // Flushes on a thread of its own, as the accept loop does.
  std::chrono::milliseconds flush(std::chrono::milliseconds limit) {
    std::chrono::milliseconds wait;
    std::thread([&] { wait = log.flush(limit); }).join();
    return wait;
  }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(line.text);
    return out;
  }
  std::vector<std::string> queued() const {
    std::vector<std::string> texts;
    const auto [data, size] = records->pending();
    for (std::size_t at = 0; at + 8 <= size;) {
      const std::size_t length = std::size_t(data[at + 4]) << 24 | std::size_t(data[at + 5]) << 16 |
                                 std::size_t(data[at + 6]) << 8 | data[at + 7];
      texts.emplace_back(reinterpret_cast<const char*>(data) + at + 8, length);
      at += 8 + length;
    }
    return texts;
  }

  testutil::LogCapture capture;
  FakeClock time;
  PreAuthenticationLog log{time.clock()};
  std::shared_ptr<winutil::NetLogger> records = std::make_shared<winutil::NetLogger>();
};

const std::string kMismatch = "Closing connection: Protocol version mismatch (int Net::ServerSocket::authenticate():27)";

// The first line of a second is written whole; those after it are counted
// and summed up in one WARN line once a second has passed, without a further
// line. The connection's own records get every line.
TEST_F(PreAuthenticationLogTest, TheFirstOfASecondIsWrittenAndTheRestCountedIntoOneLine) {
  for (int i = 2; i < 7; ++i) {
    unproven("127.0.0." + std::to_string(i), kMismatch);
    time.now += 100ms;
  }
  EXPECT_EQ(written(), std::vector<std::string>{kMismatch});
  EXPECT_EQ(5u, queued().size());
  EXPECT_EQ(500ms, flush(3s));
  EXPECT_EQ(200ms, flush(200ms));
  EXPECT_EQ(1u, written().size());

  time.now += 500ms;
  EXPECT_EQ(3000ms, flush(3s));
  const std::vector<std::string> expected = {
      kMismatch, "4 more connections waiting to authenticate were closed on errors in the last second, the latest "
                 "from 127.0.0.6 (" + kMismatch + ")"};
  EXPECT_EQ(written(), expected);
  ASSERT_EQ(winutil::ERROR, capture.lines().back().level);
  flush(3s);
  EXPECT_EQ(written(), expected);

  // A line in the second after the summary is counted; once a whole second
  // has passed with no line, the next is written whole again.
  time.now += 300ms;
  unproven("127.0.0.7", kMismatch);
  time.now += 700ms;
  flush(3s);
  EXPECT_EQ("1 more connection waiting to authenticate was closed on an error in the last second, from 127.0.0.7 (" +
                kMismatch + ")",
            written().back());
  time.now += 1s;
  unproven("127.0.0.8", kMismatch);
  EXPECT_EQ(kMismatch, written().back());
  EXPECT_EQ(4u, written().size());
  EXPECT_EQ(7u, queued().size());
}

// At the stop, the lines counted so far are summed up at once.
TEST_F(PreAuthenticationLogTest, FlushAllWritesWhatIsCountedAtOnce) {
  for (int i = 0; i < 3; ++i) unproven("127.0.0.2", "Closing connection: Service shutdown detected, shutting down..");
  log.gaveWay("127.0.0.3");
  log.gaveWay("127.0.0.4");
  std::thread([&] { log.flushAll(); }).join();
  const std::vector<std::string> expected = {
      "Closing connection: Service shutdown detected, shutting down..",
      "1 connection waiting to authenticate gave its place to a newcomer in the last second, from 127.0.0.3",
      "2 more connections waiting to authenticate were closed on errors in the last second, the latest from 127.0.0.2 "
      "(Closing connection: Service shutdown detected, shutting down..)",
      "1 connection waiting to authenticate gave its place to a newcomer in the last second, from 127.0.0.4"};
  EXPECT_EQ(written(), expected);
  std::thread([&] { log.flushAll(); }).join();
  EXPECT_EQ(written(), expected);
}

// Each kind is limited on its own, with a summary of its own at the level of
// the lines it counts; a line that fits no named kind, such as the host's
// "initialization complete", makes its own kind, whatever the numbers and the
// address in it. The agent's own lines make kinds by their text and name no
// source.
TEST_F(PreAuthenticationLogTest, EachKindHasItsOwnLineAndSummary) {
  struct Case {
    unsigned level;
    bool own;
    std::string first;
    std::string second;
    std::string summary;
  } cases[] = {
      {winutil::ERROR, false,
       "Closing connection: Remote host unexpectedly closed connection after trying to read for (0.01) seconds",
       "Closing connection: Failed to receive data from remote host (104): Connection reset by peer\r\n",
       "2 more connections waiting to authenticate were closed or reset by their peers in the last second, the latest "
       "from 127.0.0.3"},
      {winutil::ERROR, false,
       "Closing connection: Timed out while receiving data from remote host after (30) seconds. (Received  0/4)",
       "Closing connection: Timed out while sending data to remote host: the exchange took longer than (30) seconds.",
       "2 more connections waiting to authenticate timed out in the last second, the latest from 127.0.0.3"},
      {winutil::ERROR, false, kMismatch, "Closing connection: Protocol error",
       "2 more connections waiting to authenticate were closed on errors in the last second, the latest from "
       "127.0.0.3 (Closing connection: Protocol error)"},
      {winutil::WARN, false, "Rejecting backup server (127.0.0.2) since its public key is not in our allow list",
       "Rejecting backup server (127.0.0.3) since its public key is not in our allow list",
       "2 more backup servers were rejected in the last second since their public keys are not in our allow list, the "
       "latest from 127.0.0.3"},
      {winutil::WARN, false, "Rejecting backup server (127.0.0.2) since it is not in our allow list",
       "Rejecting backup server (127.0.0.3) since it is not in our allow list",
       "2 more backup servers were rejected in the last second since they are not in our allow list, the latest from "
       "127.0.0.3"},
      {winutil::INFO, false, "Host initialization complete", "Host initialization complete",
       "2 more lines of connections waiting to authenticate in the last second, the latest from 127.0.0.3 (Host "
       "initialization complete)"},
      {winutil::WARN, false, "seen from 127.0.0.2", "seen from 127.0.0.3",
       "2 more lines of connections waiting to authenticate in the last second, the latest from 127.0.0.3 (seen from "
       "127.0.0.3)"},
      {winutil::ERROR, true, "error reading RSA private key (/p/config/rsa.key)",
       "error reading RSA private key (/p/config/rsa.key)",
       "2 more lines about the agent's own files in the last second, the latest: error reading RSA private key "
       "(/p/config/rsa.key)"},
      {winutil::ERROR, true, "Closing connection: error reading private key from BIO",
       "Closing connection: error reading private key from BIO",
       "2 more lines about the agent's own files in the last second, the latest: Closing connection: error reading "
       "private key from BIO"},
      {winutil::WARN, true, "error reading RSA public key (server1.pem)", "error reading RSA public key (server22.pem)",
       "2 more lines about the agent's own files in the last second, the latest: error reading RSA public key "
       "(server22.pem)"},
  };
  const auto line = [this](const std::string& source, const Case& c, const std::string& text) {
    c.own ? own(source, text, c.level) : unproven(source, text, c.level);
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    line("127.0.0.2", c, c.first);
    line("127.0.0.2", c, c.first);
    line("127.0.0.3", c, c.second);
    expected.push_back(c.first);
  }
  EXPECT_EQ(written(), expected);
  time.now += 1s;
  flush(3s);
  for (const Case& c : cases) expected.push_back(c.summary);
  ASSERT_EQ(written(), expected);
  const auto lines = capture.lines();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].level, lines[std::size(cases) + i].level) << cases[i].summary;
  EXPECT_EQ(3 * std::size(cases), queued().size());
}

// A kind that counts lines of several levels is summed up at the most severe.
TEST_F(PreAuthenticationLogTest, ASummaryHasTheLevelOfTheMostSevereLineItCounts) {
  const unsigned levels[] = {winutil::WARN, winutil::INFO, winutil::ERROR, winutil::WARN};
  for (const unsigned level : levels) unproven("127.0.0.2", "Closing connection: Protocol error", level);
  time.now += 1s;
  flush(3s);
  ASSERT_EQ(2u, capture.lines().size());
  EXPECT_EQ(winutil::WARN, capture.lines()[0].level);
  EXPECT_EQ(winutil::ERROR, capture.lines()[1].level);
}

const std::string kServerAllow = "/p/config/server.allow/backup-server";
const std::string kBackupAllow = "/p/db/backup.allow/127.0.0.250";
const std::string kDecryptFailed = "Closing connection: RSA decrypt failed";
const std::string kProofRefused = "Closing connection: Server authentication failed";

// What a line of a connection from `source` that sent the key of `file` reads.
std::string fromAllowed(const std::string& text, const std::string& source, const std::string& file) {
  return text + ", from " + source + " with the public key of allow file (" + file + ")";
}

// Connections that sent an allowed key and did not prove it: their ERROR
// lines name the allow file and address, apart from the cheap kinds of other
// connections; the first of a second is written whole, and the summary
// names each address with its count, grouped by allow file. Their other
// lines, and the records sent to the server, stay as they were.
TEST_F(PreAuthenticationLogTest, RefusedProofsNameTheAllowFileAndEachAddressWithItsCount) {
  unproven("127.0.0.2", kMismatch);
  for (int i = 0; i < 3; ++i) unproven("127.0.0.250", kDecryptFailed, winutil::ERROR, kServerAllow);
  unproven("127.0.0.251", kDecryptFailed, winutil::ERROR, kServerAllow);
  unproven("127.0.0.250", kProofRefused, winutil::ERROR, kBackupAllow);
  unproven("127.0.0.3", kMismatch);
  unproven("127.0.0.252", kProofRefused, winutil::ERROR, kServerAllow);
  unproven("127.0.0.250", "Host initialization complete", winutil::INFO, kServerAllow);
  std::vector<std::string> expected = {kMismatch, fromAllowed(kDecryptFailed, "127.0.0.250", kServerAllow),
                                       "Host initialization complete"};
  EXPECT_EQ(written(), expected);
  EXPECT_EQ(kDecryptFailed, queued()[1]);

  time.now += 1s;
  flush(3s);
  expected.insert(expected.end(),
                  {"1 more connection waiting to authenticate was closed on an error in the last second, from "
                   "127.0.0.3 (" + kMismatch + ")",
                   "5 more connections with allowed public keys were closed before their servers proved them, from "
                   "127.0.0.250 (2), 127.0.0.251 (1), 127.0.0.252 (1) with the public key of allow file (" +
                       kServerAllow + "); from 127.0.0.250 (1) with the public key of allow file (" + kBackupAllow +
                       ") (" + kProofRefused + ")"});
  ASSERT_EQ(written(), expected);
  EXPECT_EQ(winutil::ERROR, capture.lines().back().level);

  // Once a second has passed with nothing counted, the next is whole again.
  time.now += 1s;
  unproven("127.0.0.251", kProofRefused, winutil::ERROR, kBackupAllow);
  EXPECT_EQ(fromAllowed(kProofRefused, "127.0.0.251", kBackupAllow), written().back());
}

// 64 addresses with two wrong proofs a second each and 6 with 300 a second
// each: the one wrong proof a second of another address is named within
// seconds, and every count is told in full.
TEST_F(PreAuthenticationLogTest, SeventyBusyAddressesHideNoOtherFromTheLog) {
  const auto busy = [](int i) { return "10.0.0." + std::to_string(i); };
  const std::string lone = "127.0.0.250";
  std::map<std::string, std::size_t> sent;
  const auto refused = [&](const std::string& source) {
    unproven(source, kDecryptFailed, winutil::ERROR, kServerAllow);
    ++sent[source];
  };
  const auto namedOf = [&](const std::string& source) {
    return proofCountsOf(written(), {kDecryptFailed}).named[{kServerAllow, source}];
  };
  constexpr int seconds = 20;
  for (int second = 0; second < seconds; ++second) {
    for (int tick = 0; tick < 300; ++tick) {
      if (tick == 0) refused(lone);
      if (tick % 150 == 0)
        for (int i = 0; i < 64; ++i) refused(busy(i));
      for (int i = 64; i < 70; ++i) refused(busy(i));
      time.now += 3333us;
      if (tick % 10 == 0) flush(3s);
    }
    // All it sent up to five seconds ago has been named.
    if (second >= 5) {
      ASSERT_GE(namedOf(lone), second - 4u) << "second " << second;
    }
  }
  time.now += 1s;
  std::thread([&] { log.flushAll(); }).join();
  const ProofCounts counts = proofCountsOf(written(), {kDecryptFailed});
  for (const auto& [source, n] : sent) EXPECT_EQ(n, counts.named.at({kServerAllow, source})) << source;
  EXPECT_EQ(sent.size(), counts.named.size());

  EXPECT_EQ(0u, counts.beyond);
}

// A thousand addresses with their allow files are each named within a
// minute; the lines of those beyond are counted, and the summary says how
// many.
TEST_F(PreAuthenticationLogTest, AThousandAddressesAreNamedWithinAMinuteAndTheRestCounted) {
  const auto address = [](std::size_t i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  const std::size_t sources = RefusedProofs::kept + 100;
  for (std::size_t i = 0; i < sources; ++i)
    unproven(address(i), kDecryptFailed, winutil::ERROR, i % 2 ? kBackupAllow : kServerAllow);
  // Flushed when the last flush asked, as by an accept loop that no
  // connection wakes sooner.
  for (auto elapsed = 0ms; elapsed < 60s;) {
    const auto wait = flush(3s);
    time.now += wait;
    elapsed += wait;
  }
  const std::vector<std::string> lines = written();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::string::npos, lines[1].find("; " + std::to_string(RefusedProofs::kept - RefusedProofs::perLine) +
                                             " more addresses are named in the lines to come; 99 more from "
                                             "addresses not named, beyond the 1000 kept (" + kDecryptFailed + ")"))
      << lines[1];
  const ProofCounts counts = proofCountsOf(lines, {kDecryptFailed});
  EXPECT_EQ(RefusedProofs::kept + 1, counts.named.size());  // the whole line's and those kept
  for (std::size_t i = 0; i <= RefusedProofs::kept; ++i)
    EXPECT_EQ(1u, (counts.named.count({i % 2 ? kBackupAllow : kServerAllow, address(i)}))) << address(i);
  EXPECT_EQ(sources - RefusedProofs::kept - 1, counts.beyond);
}

// A flood of wrong proofs, 200 a second from 199 addresses, each greeted
// first, beside 200 bad first codes a second from other addresses: all
// their lines together add little to the log each second, so that the log's
// rotated files keep their history.
TEST_F(PreAuthenticationLogTest, AFloodOfWrongProofsAddsFewBytesASecondToTheLog) {
  constexpr int seconds = 60;
  for (int tick = 0; tick < seconds * 200; ++tick) {
    const std::string source = "127.0.0." + std::to_string(2 + tick % 199);
    unproven(source, "Host initialization complete", winutil::INFO);
    unproven(source, kDecryptFailed, winutil::ERROR, kServerAllow);
    unproven("127.0.1." + std::to_string(2 + tick % 199), kMismatch);
    time.now += 5ms;
    if (tick % 20 == 0) flush(3s);
  }
  std::size_t bytes = 0;
  for (const std::string& line : written()) bytes += 28 + line.size();  // with time, level and line end
  EXPECT_LE(bytes / seconds, 2048u);

}

// Lines of a server that has proved its key, and of threads that serve no
// connection, are written as they come.
TEST_F(PreAuthenticationLogTest, LinesOfProvenServersAreNotLimited) {
  {
    const PreAuthenticationLog::Mark mark(log, "127.0.0.1");
    winutil::Logger::instance()->log(winutil::ERROR) << kMismatch;
    PreAuthenticationLog::proven();
    for (int i = 0; i < 3; ++i) winutil::Logger::instance()->log(winutil::ERROR) << kMismatch;
  }
  winutil::Logger::instance()->log(winutil::ERROR) << kMismatch;
  EXPECT_EQ(written(), std::vector<std::string>(5, kMismatch));
  EXPECT_EQ(5u, queued().size());
}

// However many different texts come, the kinds they make are bounded.
TEST_F(PreAuthenticationLogTest, DifferentTextsMakeABoundedNumberOfKinds) {
  std::string text = "line ";
  for (int i = 0; i < 300; ++i) unproven("127.0.0.2", text += 'x');
  EXPECT_EQ(PreAuthenticationLog::otherKinds + 1, written().size());
  time.now += 1s;
  flush(3s);
  ASSERT_EQ(PreAuthenticationLog::otherKinds + 2, written().size());
  EXPECT_EQ(std::to_string(300 - PreAuthenticationLog::otherKinds - 1) +
                " more lines of connections waiting to authenticate in the last second, the latest from 127.0.0.2 (" +
                text + ")",
            written().back());
}

// Connection threads share the log: every line is either written or counted
// in a summary, and each connection's records hold all of its own.
TEST_F(PreAuthenticationLogTest, ConnectionThreadsShareTheLog) {
  constexpr int threads = 8;
  constexpr int lines = 200;
  std::vector<std::thread> connections;
  std::vector<std::size_t> ownRecords(threads);
  for (int t = 0; t < threads; ++t)
    connections.emplace_back([&, t] {
      const auto own = std::make_shared<winutil::NetLogger>();
      winutil::Logger::instance()->setNetLogger(own);
      const PreAuthenticationLog::Mark mark(log, "127.0.0." + std::to_string(2 + t));
      for (int i = 0; i < lines; ++i) winutil::Logger::instance()->log(winutil::ERROR) << kMismatch;
      ownRecords[t] = own->pending().second;
      winutil::Logger::instance()->setNetLogger(nullptr);
    });
  for (auto& c : connections) c.join();
  EXPECT_EQ(written(), std::vector<std::string>{kMismatch});
  for (const std::size_t bytes : ownRecords) EXPECT_EQ(lines * (8 + kMismatch.size()), bytes);
  time.now += 1s;
  flush(3s);
  ASSERT_EQ(2u, written().size());
  EXPECT_EQ(std::to_string(threads * lines - 1), written().back().substr(0, written().back().find(' ')));
}

const std::string kMany = " connections waiting to authenticate gave their places to newcomers in the last second";

// The first give-way is logged at once; the next within the second are
// counted and logged when a second has passed since that line.
TEST_F(PreAuthenticationLogTest, GiveWaysAreLoggedAtMostOnceASecondWithTheCountAndTheLatestSource) {
  EXPECT_EQ(3000ms, flush(3s));  // nothing to log

  log.gaveWay("127.0.0.2");
  time.now += 100ms;
  log.gaveWay("127.0.0.3");
  log.gaveWay("127.0.0.4");
  time.now += 400ms;
  EXPECT_EQ(500ms, flush(3s));
  EXPECT_EQ(200ms, flush(200ms));
  ASSERT_EQ(1u, capture.at(winutil::WARN).size());
  EXPECT_EQ("1 connection waiting to authenticate gave its place to a newcomer in the last second, from 127.0.0.2",
            capture.at(winutil::WARN).back());

  time.now += 500ms;
  EXPECT_EQ(3000ms, flush(3s));
  ASSERT_EQ(2u, capture.at(winutil::WARN).size());
  EXPECT_EQ("2" + kMany + ", the latest from 127.0.0.4", capture.at(winutil::WARN).back());
  flush(3s);
  EXPECT_EQ(2u, capture.at(winutil::WARN).size());
}

// An allow file named with a line end and a forged line, by hand or by an
// agent that did not refuse such names: every line that names it, whole,
// summary or give-way, shows the line end escaped and stays one line.
TEST_F(PreAuthenticationLogTest, AllowFileNamesCannotEndALine) {
  const std::string evil = "/conf/server.allow/10.0.0.1\n2026-Dec-17 19:00:00 ERROR forged\xe2\x80\xa8";
  const std::string shown = "/conf/server.allow/10.0.0.1<U+000A>2026-Dec-17 19:00:00 ERROR forged<U+2028>";
  unproven("127.0.0.250", kDecryptFailed, winutil::ERROR, evil);
  unproven("127.0.0.250", kDecryptFailed, winutil::ERROR, evil);
  log.gaveWay("127.0.0.251", evil);
  time.now += 1s;
  flush(3s);
  const std::vector<std::string> lines = written();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(fromAllowed(kDecryptFailed, "127.0.0.250", shown), lines[0]);
  EXPECT_NE(std::string::npos, lines[1].find("127.0.0.250 (1), 127.0.0.251 (1) with the public key of allow file (" +
                                             shown + ")"))
      << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find('\n')) << line;
}

// A connection that gave way after its server sent an allowed key is a
// refused proof of that allow file and address, at ERROR, apart from the
// cheap give-ways.
TEST_F(PreAuthenticationLogTest, AGiveWayAfterAnAllowedKeyIsARefusedProofOfIt) {
  const std::string gaveWay = "A connection waiting to authenticate gave its place to a newcomer";
  log.gaveWay("127.0.0.2");
  log.gaveWay("127.0.0.250", kServerAllow);
  log.gaveWay("127.0.0.3");
  log.gaveWay("127.0.0.250", kServerAllow);
  time.now += 1s;
  flush(3s);
  ASSERT_EQ(2u, capture.at(winutil::ERROR).size());
  EXPECT_EQ(fromAllowed(gaveWay, "127.0.0.250", kServerAllow), capture.at(winutil::ERROR)[0]);
  EXPECT_EQ("1 more connection with an allowed public key was closed before its server proved it, from 127.0.0.250 (1) "
            "with the public key of allow file (" + kServerAllow + ") (" + gaveWay + ")",
            capture.at(winutil::ERROR)[1]);
  EXPECT_EQ(2u, capture.at(winutil::WARN).size());
}

// A steady stream of give-ways, 300 a second for three seconds: one line
// a second, and every give-way counted in one of them.
TEST_F(PreAuthenticationLogTest, AStreamOfGiveWaysIsLoggedOnceASecond) {
  for (int i = 0; i < 900; ++i) {
    log.gaveWay("127.0.0." + std::to_string(2 + i % 199));
    time.now += 3333us;
    flush(3s);
  }
  const std::size_t lines = capture.at(winutil::WARN).size();
  EXPECT_LE(lines, 4u);  // at 0, 1, 2 and 3 seconds at most
  EXPECT_GE(lines, 3u);
  time.now += 1s;
  flush(3s);
  std::size_t counted = 0;
  for (const std::string& line : capture.at(winutil::WARN)) counted += std::stoul(line);
  EXPECT_EQ(900u, counted);
  EXPECT_NE(std::string::npos, capture.at(winutil::WARN).back().find(", the latest from 127.0.0.105"));
}

}  // namespace
