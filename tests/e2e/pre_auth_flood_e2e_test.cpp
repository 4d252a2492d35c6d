// Floods of first messages from peers that never prove a key, a few hundred
// connections a second through the real kestrad: the server that proved its
// key is served, and the agent's threads, memory, stop and log stay bounded.
// A server's own burst of sessions is served in full.
#include "attackers.h"
#include "refused_proof_counts.h"
#include "session_fixture.h"

#include "peer/errors.h"
#include "peer/requests.h"
#include "peer/status_client.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Figures;
using e2e::FirstMessage;
using e2e::kPendingCap;

constexpr int kFloodPerSecond = 200;

// The peaks of what /proc shows of a process, sampled every 100 ms.
class Peaks {
 public:
  explicit Peaks(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        const Figures now = e2e::figuresOf(pid);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          peak_.threads = std::max(peak_.threads, now.threads);
          peak_.mappings = std::max(peak_.mappings, now.mappings);
          peak_.residentKiB = std::max(peak_.residentKiB, now.residentKiB);
        }
        std::this_thread::sleep_for(100ms);
      }
    }) {}
  ~Peaks() {
    stop_ = true;
    thread_.join();
  }
  Figures peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  Figures peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FloodCase {
  std::string name;
  FirstMessage message;
  int firstSource;  // 127.0.0.firstSource to 127.0.0.lastSource
  int lastSource;
  bool ipAuthentication;  // the server is allowed by a key file named by its address
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// The kind of a WARN or ERROR line: its level and text, every run of digits
// (counts, addresses, times) made one '#'; "" for other lines.
std::string kindOf(const std::string& line) {
  constexpr std::size_t level = 21;  // after "2026-Dec-17 10:38:03 "
  if (line.size() <= level + 5 || (line.compare(level, 5, "ERROR") != 0 && line.compare(level, 5, " WARN") != 0))
    return "";
  std::string kind;
  for (std::size_t i = level; i < line.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (!digit)
      kind += line[i];
    else if (kind.empty() || kind.back() != '#')
      kind += '#';
  }
  return kind;
}

// The most WARN and ERROR lines of one kind that `log` has within one second
// of its clock, and one of them.
std::pair<std::size_t, std::string> busiestKind(const std::string& log) {
  std::map<std::string, std::size_t> lines;  // by second and kind
  std::pair<std::size_t, std::string> busiest{0, ""};
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string kind = kindOf(line);
    if (kind.empty()) continue;
    const std::size_t n = ++lines[line.substr(0, 20) + kind];
    if (n > busiest.first) busiest = {n, line};
  }
  return busiest;
}

// A session test that reads the agent's whole log.
class FloodLogTest : public e2e::SessionTest {
 protected:
  // The agent's log, the files it rotated into first.
  std::string wholeLog() const {
    std::string text;
    for (int n = 10; n >= 1; --n)
      text += e2e::readFile(machine->logFile().parent_path() / ("kestrad." + std::to_string(n) + ".log"));
    return text + machine->log();
  }
};

class PreAuthFloodE2e : public FloodLogTest, public ::testing::WithParamInterface<FloodCase> {
 protected:
  void SetUp() override {
    e2e::keepLittleFreedMemory();
    SessionTest::SetUp();
  }

  // Tries of the allowed server at 127.0.0.1, started `every` apart, each on
  // a thread of its own: how many had a session and an echo.
  int servedOf(int tries, std::chrono::milliseconds every) const {
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < tries; ++i) {
      threads.emplace_back([&] {
        if (echoServed(10s)) ++served;
      });
      std::this_thread::sleep_for(every);
    }
    for (auto& t : threads) t.join();
    return served;
  }
};

// A flood far past what the agent once took, while the server that proved
// its key tries five sessions; a stop comes while it goes on. Threads: the
// places, the server's tries and a few more than the idle agent's own; 16 is
// room for those on a loaded machine, far below a thread for each connection
// that came. Memory: what the places hold under a sanitizer (a silent flood,
// which the places bound, takes about 35 MiB), far below a thread and a log
// buffer for each connection. Log: of each kind of WARN or ERROR line, at
// most a whole line and a count line a second.
TEST_P(PreAuthFloodE2e, TheProvenServerIsServedAndTheAgentStaysBounded) {
  const FloodCase& flooding = GetParam();
  if (flooding.ipAuthentication) {
    addConfig("IPAuthentication = true");
    allowServer("127.0.0.1");
  } else {
    allowServer();
  }
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  ASSERT_TRUE(e2e::waitUntil([] { return e2e::listening(peer::kStatusPort); }));
  const Figures idle = e2e::figuresOf(agent->pid());
  const std::size_t logBefore = wholeLog().size();

  constexpr int tries = 5;
  int served = 0;
  Figures peak;
  std::chrono::milliseconds flooded{};
  std::string logged;
  std::chrono::milliseconds stopped{};
  {
    Peaks peaks(agent->pid());
    const auto started = std::chrono::steady_clock::now();
    e2e::Flood flood(machine->localPort(), e2e::sourcesFrom(flooding.firstSource, flooding.lastSource),
                     kFloodPerSecond, flooding.message);
    std::this_thread::sleep_for(2s);  // well into the flood
    served = servedOf(tries, 1s);
    flooded = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logged = wholeLog().substr(logBefore);

    const auto stopping = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    agent->wait(30s);
    stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    peak = peaks.peak();
    std::cout << flood.opened() << " connections in " << flooded.count() << " ms\n";
  }
  const auto lines = std::count(logged.begin(), logged.end(), '\n');
  const auto busiest = busiestKind(logged);
  std::cout << "idle: " << idle << "\npeak: " << peak << "\nserved " << served << " of " << tries << ", stopped in "
            << stopped.count() << " ms, " << 1000 * lines / flooded.count() << " log lines a second, " << busiest.first
            << " of one kind in a second\n";

  EXPECT_GE(served, tries - 1);
  EXPECT_LE(peak.threads, idle.threads + kPendingCap + 16);
  EXPECT_LE(peak.residentKiB, idle.residentKiB + 96 * 1024);
  EXPECT_LE(stopped.count(), 10000);  // milliseconds
  EXPECT_LE(busiest.first, 2u) << busiest.second;
}

std::string caseName(const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; }

// Silent connections: the places bound them already.
INSTANTIATE_TEST_SUITE_P(
    SilentFloods, PreAuthFloodE2e,
    ::testing::Values(FloodCase{"SilentFrom199Addresses", FirstMessage::Silent, 2, 200, false},
                      FloodCase{"SilentFromOneAddress", FirstMessage::Silent, 2, 2, false}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    GreetingFloods, PreAuthFloodE2e,
    ::testing::Values(FloodCase{"GreetingFrom199Addresses", FirstMessage::Greeting, 2, 200, false},
                      FloodCase{"GreetingFromOneAddress", FirstMessage::Greeting, 2, 2, false}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    GreetingThenMoreFloods, PreAuthFloodE2e,
    ::testing::Values(FloodCase{"GreetingThenCloseFrom199Addresses", FirstMessage::GreetingThenClose, 2, 200, false},
                      FloodCase{"GreetingThenKeyFrom199Addresses", FirstMessage::GreetingThenKey, 2, 200, false},
                      FloodCase{"GreetingThenKeyFromOneAddress", FirstMessage::GreetingThenKey, 2, 2, false}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    IpAuthenticationFloods, PreAuthFloodE2e,
    ::testing::Values(FloodCase{"UnknownAddresses", FirstMessage::Greeting, 2, 200, true}), caseName);

// What the log's ERROR lines say of refused proofs: the texts come from the
// whole lines, and a give-way's.
testutil::ProofCounts refusedProofsIn(const std::string& log) {
  constexpr std::size_t text = 27;  // after "2026-Dec-17 10:38:03 ERROR "
  std::vector<std::string> lines;
  std::vector<std::string> texts = {"A connection waiting to authenticate gave its place to a newcomer"};
  for (const std::string& line : e2e::linesWith(log, " ERROR ")) {
    if (line.size() <= text) continue;
    lines.push_back(line.substr(text));
    const std::size_t from = lines.back().find(", from ");
    if (!std::isdigit(static_cast<unsigned char>(line[text])) && from != std::string::npos &&
        lines.back().find(testutil::kWithKey) != std::string::npos)
      texts.push_back(lines.back().substr(0, from));
  }
  return testutil::proofCountsOf(lines, texts);
}

// What the agent logs beside a flood of cheap errors from many addresses.
class PreAuthLogE2e : public FloodLogTest {};

// Beside a flood of bad first codes, servers that hold the allowed server's
// public key and fail to prove it: the log names each of them with the
// allow file, and counts every try.
TEST_F(PreAuthLogE2e, RefusedProofsOfTheAllowedKeyAreLoggedBesideAFlood) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  const std::size_t logBefore = wholeLog().size();
  const std::vector<std::string> provers = {"127.0.0.250", "127.0.0.251"};
  constexpr int rounds = 3;
  {
    e2e::Flood flood(machine->localPort(), e2e::sourcesFrom(2, 200), 300, FirstMessage::WrongCode);
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < rounds; ++round) {
      const auto next = std::chrono::steady_clock::now() + 1100ms;
      std::vector<std::string> tries = provers;
      if (round == 0) tries.push_back(provers[0]);  // a second try within the second is counted
      for (const std::string& source : tries)
        EXPECT_TRUE(e2e::refusedProof(machine->localPort(), source, e2e::serverKeys().publicPem()));
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(1500ms);  // the last count lines are due
  const std::string logged = wholeLog().substr(logBefore);
  const std::string allowFile = (serverAllowDir() / "backup-server").string();
  const testutil::ProofCounts counts = refusedProofsIn(logged);
  for (const std::string& source : provers) {
    const auto named = counts.named.find({allowFile, source});
    EXPECT_EQ(named == counts.named.end() ? 0 : named->second, source == provers[0] ? rounds + 1u : rounds + 0u)
        << source << "\n" << logged;
  }
  EXPECT_FALSE(e2e::linesWith(logged, "Protocol version mismatch").empty());
}

// A flood of wrong proofs with the allowed server's public key from 199
// addresses, up to 200 a second, beside one wrong proof a second of another: the log grows by
// little each second, and at the stop it has named every address with all
// its tries.
TEST_F(PreAuthLogE2e, AFloodOfWrongProofsIsNamedInFullInFewBytesASecond) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  const std::size_t logBefore = wholeLog().size();
  const std::string lone = "127.0.0.250";
  constexpr int floodPerSecond = 200;
  constexpr int threads = 8;
  constexpr auto flooding = 5s;
  std::mutex mutex;
  std::map<std::string, std::size_t> refused;
  const auto tried = [&](const std::string& source) {
    if (!e2e::refusedProof(machine->localPort(), source, e2e::serverKeys().publicPem())) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++refused[source];
  };
  const auto started = std::chrono::steady_clock::now();
  const auto end = started + flooding;
  std::vector<std::thread> flood;
  for (int t = 0; t < threads; ++t)
    flood.emplace_back([&, t] {
      const auto every = std::chrono::microseconds(1000000 * threads / floodPerSecond);
      auto next = started + std::chrono::microseconds(1000000 / floodPerSecond * t);
      for (int i = t; next < end; i += threads, next += every) {
        std::this_thread::sleep_until(next);
        tried("127.0.0." + std::to_string(2 + i % 199));
      }
    });
  for (auto next = started; next < end; next += 1s) {
    std::this_thread::sleep_until(next);
    tried(lone);
  }
  for (auto& t : flood) t.join();
  const auto flooded = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::size_t bytes = wholeLog().size() - logBefore;
  agent->signal(SIGTERM);
  agent->wait(30s);
  const testutil::ProofCounts counts = refusedProofsIn(wholeLog().substr(logBefore));

  std::size_t tries = 0;
  for (const auto& [source, n] : refused) tries += n;
  std::cout << tries << " wrong proofs in " << flooded.count() << " ms, " << 1000 * bytes / flooded.count()
            << " log bytes a second\n";
  EXPECT_GE(tries, 500u);
  EXPECT_LE(1000 * bytes / flooded.count(), 4096u);
  const std::string allowFile = (serverAllowDir() / "backup-server").string();
  for (const auto& [source, n] : refused) {
    const auto named = counts.named.find({allowFile, source});
    EXPECT_EQ(n, named == counts.named.end() ? 0 : named->second) << source;
  }
  EXPECT_EQ(0u, counts.beyond);
}

// With IP authentication the allow file named is the one named by the address.
TEST_F(PreAuthLogE2e, ARefusedProofWithIpAuthenticationNamesTheAddressFile) {
  addConfig("IPAuthentication = true");
  allowServer();
  e2e::serverKeys().writeAllowFile(backupAllowDir().string(), "127.0.0.250");
  start();
  EXPECT_TRUE(e2e::refusedProof(machine->localPort(), "127.0.0.250", e2e::serverKeys().publicPem()));
  EXPECT_TRUE(machine->waitForLog("), from 127.0.0.250 with the public key of allow file (" +
                                  (backupAllowDir() / "127.0.0.250").string() + ")",
                                  10s))
      << machine->log();
}

// The agent's own key file is spoiled while a flood of greetings comes from
// many addresses: its errors are logged as the agent's own, a line a second
// of each with the count, never under an address.
TEST_F(PreAuthLogE2e, AKeyFileErrorUnderAFloodIsTheAgentsOwn) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  const std::filesystem::path rsaKey = configDir() / "rsa.key";
  e2e::writeFile(rsaKey, "not a key");
  const std::size_t logBefore = wholeLog().size();
  {
    e2e::Flood flood(machine->localPort(), e2e::sourcesFrom(2, 200), 300, FirstMessage::Greeting);
    std::this_thread::sleep_for(2500ms);
  }
  std::this_thread::sleep_for(1500ms);  // the last count lines are due
  const std::string logged = wholeLog().substr(logBefore);
  const std::string readError = "error reading RSA private key (" + rsaKey.string() + ")";
  const std::string closing = "Closing connection: error reading private key from BIO";
  EXPECT_FALSE(e2e::linesWith(logged, "ERROR " + readError).empty()) << logged;
  EXPECT_FALSE(e2e::linesWith(logged, "ERROR " + closing).empty()) << logged;
  const std::string counted = "more lines about the agent's own files in the last second, the latest: " + readError;
  EXPECT_FALSE(e2e::linesWith(logged, counted).empty()) << logged;
  for (const std::string& text : {std::string("private key"), std::string("agent's own")})
    for (const std::string& line : e2e::linesWith(logged, text))
      EXPECT_EQ(std::string::npos, line.find("127.0.0.")) << line;
  const auto busiest = busiestKind(logged);
  EXPECT_LE(busiest.first, 2u) << busiest.second;
}

class PreAuthBurstE2e : public e2e::SessionTest {};

// 100 sessions of the server that proved its key, all connected and greeted
// before any handshake goes on: every one is served.
TEST_F(PreAuthBurstE2e, ABurstOfOneServersSessionsBeyondThePlacesIsServedInFull) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  constexpr int burst = 100;
  std::vector<std::unique_ptr<peer::Client>> clients;
  for (int i = 0; i < burst; ++i)
    clients.push_back(std::make_unique<peer::Client>(machine->localPort(), e2e::serverKeys(), "127.0.0.1", 60s));
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->connection().readable(0ms); });
      },
      20s));
  EXPECT_EQ(servedTogether(clients), burst);
}

}  // namespace
