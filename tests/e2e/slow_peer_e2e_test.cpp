// Peers that stop reading, trickle, crowd the agent before they authenticate
// or arrive all at once, through the real kestrad.
#include "attackers.h"
#include "session_fixture.h"

#include "peer/backup_exchange.h"
#include "peer/errors.h"
#include "peer/requests.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::connectFrom;
using e2e::Crowd;
using e2e::describe;
using e2e::Flood;
using e2e::kPendingCap;
using e2e::kProvenCap;
using e2e::sourcesFrom;
using peer::Bytes;
using peer::Writer;

// Up to the server's key, announced at 60,000 bytes; then one byte of it
// every 200 ms until the agent ends the connection or the trickle is stopped.
class KeyTrickle {
 public:
  explicit KeyTrickle(peer::Client& client) : client_(client) {
    auto& h = client.handshake();
    h.readVersion();
    h.sendVersion();
    h.readParameter();
    h.sendParameter();
    h.readKeyRequest();
    client.connection().send(Writer().u32(peer::PROT_PUBLIC_KEY).u32(60000));
    thread_ = std::thread([this] {
      try {
        while (!stop_) {
          client_.connection().send(Bytes(1, '-'));
          std::this_thread::sleep_for(200ms);
        }
      } catch (const peer::Error&) {
        // The agent has closed the connection.
      }
    });
  }
  ~KeyTrickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  peer::Client& client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SlowPeerE2e : public e2e::SessionTest {
 protected:
  // A disk with one small NTFS volume, C:.
  void smallMachine() const {
    kmachine({"disk", "add", "0", "--size", "32M"});
    kmachine({"disk", "mbr", "0", "7:2048:60000"});
    kmachine({"vol", "format", "0:0", "ntfs", "--cluster", "4096"});
    kmachine({"vol", "mount", "0:0", "C:\\"});
  }

  // A backup of C: through an authenticated session.
  void expectBackup(peer::Client& client) {
    peer::BackupOptions options;
    options.fields.deviceId = "Disk 0 Partition 0";
    const auto result = peer::backup(client.session(), options);
    EXPECT_EQ(result.reply, peer::PROT_REQUEST_ACCEPTED) << describe(client.connection());
    EXPECT_FALSE(result.blocks.empty());
  }

  void expectServing() {
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(e2e::listening(machine->localPort()));
  }

  // Tries of the allowed server at 127.0.0.1, `pause` apart: how many had a
  // session and an echo.
  int servedOf(int tries, std::chrono::milliseconds pause = 1s) const {
    int served = 0;
    for (int i = 0; i < tries; ++i) {
      if (echoServed(10s)) ++served;
      std::this_thread::sleep_for(pause);
    }
    return served;
  }

  // A session of the allowed server that waits `pause` before each of its
  // five sends up to its proof, then an echo: true when it was served.
  bool slowlyServed(std::chrono::milliseconds pause) const {
    try {
      peer::Client c(machine->localPort(), e2e::serverKeys(), "127.0.0.1", 30s);
      auto& h = c.handshake();
      h.readVersion();
      std::this_thread::sleep_for(pause);
      h.sendVersion();
      h.readParameter();
      std::this_thread::sleep_for(pause);
      h.sendParameter();
      h.readKeyRequest();
      std::this_thread::sleep_for(pause);
      h.sendPublicKey();
      if (!h.readAgentKey()) return false;
      std::this_thread::sleep_for(pause);
      h.sendProceed();
      h.readChallenge();
      std::this_thread::sleep_for(pause);
      h.sendResponse();
      if (!h.readAuthResult()) return false;
      h.sendChallenge();
      if (!h.readChallengeResponse()) return false;
      h.sendAuthOk();
      peer::Session session(c.connection(), h.sessionKey());
      if (peer::echo(session) != peer::PROT_ECHO_REPLY) return false;
      session.finish();
      return true;
    } catch (const peer::Error&) {
      return false;
    }
  }

  // Slow sessions started `stagger` apart, each on a thread of its own: how
  // many were served.
  int slowlyServedOf(int sessions, std::chrono::milliseconds pause, std::chrono::milliseconds stagger) const {
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&] {
        if (slowlyServed(pause)) ++served;
      });
      std::this_thread::sleep_for(stagger);
    }
    for (auto& t : threads) t.join();
    return served;
  }

  // The median time from connecting at `source` to the agent's first byte,
  // over `tries`; 10 s for a try that had none.
  std::chrono::milliseconds medianFirstByte(const std::string& source, int tries) const {
    std::vector<std::chrono::milliseconds> times;
    for (int i = 0; i < tries; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const int fd = connectFrom(source, machine->localPort());
      pollfd p{fd, POLLIN, 0};
      char byte;
      const bool greeted = fd >= 0 && ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
      times.push_back(greeted ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                              : std::chrono::milliseconds(10s));
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  // The agent's lines on connections that gave their places to newcomers;
  // each must be a warning.
  std::vector<std::string> giveWayLines() const {
    const auto lines = e2e::linesWith(machine->log(), " waiting to authenticate gave ");
    for (const std::string& line : lines) EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    return lines;
  }
};

// Pipelined key requests from a server that reads none of the replies: once
// they fill the buffers the agent's send times out, and the server, reading
// at last, finds whole replies in order and then the end of the connection.
TEST_F(SlowPeerE2e, AReplyThatTimesOutEndsTheConnectionAfterTheLastWholeReply) {
  addConfig("Timeout = 2");
  allowServer();
  start();
  auto c = session();
  const Bytes sealed = c->session().envelope().seal(Writer().u32(peer::PROT_KEYS_GET).bytes());
  const Bytes one =
      Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).u32(static_cast<std::uint32_t>(sealed.size())).raw(sealed).bytes();
  Bytes pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += one;

  // Requests go on until the agent has given up on a reply; it then takes
  // the rest of what the server sends, up to its end.
  std::atomic<bool> agentGaveUp{false};
  std::atomic<std::size_t> requests{0};
  std::thread sender([&] {
    try {
      while (!agentGaveUp) {
        c->connection().send(pipelined);
        requests += 1000;
      }
    } catch (const peer::Error&) {
    }
  });
  agentGaveUp = machine->waitForLog("Closing connection: Timed out while sending data to remote host", 60s);
  if (!agentGaveUp) agent->signal(SIGKILL);
  agentGaveUp = true;
  sender.join();
  ASSERT_TRUE(machine->waitForLog("Closing connection: Timed out while sending", 0s)) << "the agent still reads requests";
  c->connection().shutdownSend();

  std::size_t replies = 0;
  try {
    for (;; ++replies) {
      peer::Reader reply(c->session().receive());
      ASSERT_EQ(reply.u32(), peer::PROT_KEYS);
      reply.str();
      reply.str();
      reply.expectEnd("the keys");
    }
  } catch (const peer::ConnectionClosed& e) {
    EXPECT_NE(std::string(e.what()).find("(0 of 4 bytes received)"), std::string::npos) << e.what();
  }
  EXPECT_GT(replies, 0u);
  EXPECT_LT(replies, requests);
  EXPECT_EQ(e2e::linesWith(machine->log(),
                           "ERROR Closing connection: Timed out while sending data to remote host after (2) seconds.")
                .size(),
            1u);
}

TEST_F(SlowPeerE2e, AStopEndsAConnectionThatTricklesItsKey) {
  addConfig("Timeout = 60");
  allowServer();
  start();
  auto c = connect();
  KeyTrickle trickle(*c);
  std::this_thread::sleep_for(1s);  // well into the key
  agent->signal(SIGTERM);
  EXPECT_EQ(0, agent->wait(15s)) << machine->log();
  EXPECT_EQ(peer::PROT_ERROR, c->connection().readCode());
  ASSERT_FALSE(c->connection().records().empty());
  EXPECT_EQ(c->connection().records().back().text, "Closing connection: Service shutdown detected, shutting down..");
}

// However it trickles, a server has the network time-out for the whole
// exchange before it is authenticated.
TEST_F(SlowPeerE2e, ATricklingPeerIsDroppedWhenTheExchangeBeforeAuthenticationOutlastsTheTimeout) {
  addConfig("Timeout = 2");
  allowServer();
  start();
  auto c = connect();
  c->connection().setTimeout(15s);
  KeyTrickle trickle(*c);
  // The agent's own time-out is not shown to a server that has not proved its key.
  EXPECT_EQ(peer::PROT_ERROR, c->connection().readCode());
  EXPECT_TRUE(c->connection().records().empty()) << e2e::describe(c->connection());
  EXPECT_TRUE(machine->waitForLog("Closing connection: Timed out while receiving data from remote host: the exchange "
                                  "took longer than (2) seconds. (Received  "));
  expectServing();
}

// Silent connections, from three addresses, until the agent runs out of
// descriptors: it logs that once, goes on listening, and serves a backup once
// they have gone.
TEST_F(SlowPeerE2e, RunningOutOfDescriptorsOnlyPausesTheAcceptLoop) {
  smallMachine();
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  const std::size_t open = e2e::openDescriptors(agent->pid());
  e2e::limitDescriptors(agent->pid(), open + 24);
  std::optional<Crowd> silent;
  silent.emplace(machine->localPort(), sourcesFrom(2, 4), 48, false);
  ASSERT_TRUE(machine->waitForLog("failed to accept new connection")) << machine->log();
  std::this_thread::sleep_for(3s);  // several tries of the accept
  EXPECT_EQ(e2e::linesWith(machine->log(), "failed to accept new connection").size(), 1u) << machine->log();
  expectServing();

  silent.reset();
  auto c = session();
  expectBackup(*c);
  expectServing();
}

// More silent connections than the cap on those waiting to authenticate,
// from five addresses in turn: each newcomer takes the place of an older one,
// which the agent closes without an error of its own, and an authenticated
// server, with descriptors left for its backup, is served.
TEST_F(SlowPeerE2e, ConnectionsOverTheCapBeforeAuthenticationGiveTheirPlacesToNewcomers) {
  smallMachine();
  addConfig("Timeout = 60");
  allowServer();
  start();
  auto c = session();
  e2e::limitDescriptors(agent->pid(), e2e::openDescriptors(agent->pid()) + 100);
  constexpr int size = 200;
  Crowd silent(machine->localPort(), sourcesFrom(2, 6), size, false);
  ASSERT_TRUE(e2e::waitUntil([&] { return silent.held() == kPendingCap && silent.closed() == size - kPendingCap; }))
      << silent.held() << " held, " << silent.closed() << " closed\n" << machine->log();
  EXPECT_FALSE(giveWayLines().empty()) << machine->log();
  EXPECT_TRUE(e2e::linesWith(machine->log(), "Closing connection").empty()) << machine->log();
  expectBackup(*c);
  expectServing();
}

// An attacker at another address that holds every place of addresses that
// are not proven, and would reopen each one closed at once: the proven
// server's connections take places of their own, and none gives way.
TEST_F(SlowPeerE2e, AnAttackerAtAnotherAddressDoesNotKeepTheServerOut) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  Crowd attacker(machine->localPort(), {"127.0.0.2"}, kPendingCap, true);
  ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() == kPendingCap; })) << machine->log();
  EXPECT_GE(servedOf(10, 200ms), 9);
  EXPECT_TRUE(giveWayLines().empty()) << machine->log();
  expectServing();
}

// Silent connections from the server's own address that fill every place of
// proven addresses and are not renewed: each try of the server takes the
// place of one of them.
TEST_F(SlowPeerE2e, SilentConnectionsFromTheServersAddressGiveWayToIt) {
  addConfig("Timeout = 60");
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  Crowd silent(machine->localPort(), {"127.0.0.1"}, kProvenCap, false);
  ASSERT_TRUE(e2e::waitUntil([&] { return silent.held() == kProvenCap; })) << machine->log();
  EXPECT_GE(servedOf(10, 200ms), 9);
  EXPECT_LT(silent.held(), kProvenCap);
  expectServing();
}

// Four addresses hold 16 places each, and each connection closes 2.5 s after
// the agent greets it and is opened again at once: the places turn over all
// the time, and the server finds one.
TEST_F(SlowPeerE2e, AttackersThatCycleTheirPlacesDoNotKeepTheServerOut) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  Crowd attacker(machine->localPort(), sourcesFrom(2, 5), kPendingCap, true, 2500ms);
  ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() == kPendingCap; })) << machine->log();
  std::this_thread::sleep_for(3s);  // into the cycle
  EXPECT_GE(servedOf(10, 300ms), 9);
  expectServing();
}

// New silent connections from 199 addresses, 300 a second: the server's
// connection gives way only after 64 newcomers, far later than its handshake
// takes. Those that gave way are logged at most once a second, not as
// network errors.
TEST_F(SlowPeerE2e, AFloodFromManyAddressesDoesNotKeepTheServerOut) {
  allowServer();
  start();
  makeKeys();
  const auto started = std::chrono::steady_clock::now();
  Flood flood(machine->localPort(), sourcesFrom(2, 200), 300);
  ASSERT_TRUE(e2e::waitUntil([&] { return flood.opened() >= 2 * kPendingCap; })) << machine->log();
  EXPECT_GE(servedOf(10, 200ms), 8);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto lines = giveWayLines();
  EXPECT_GE(lines.size(), 2u) << machine->log();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 2) << machine->log();
  EXPECT_FALSE(e2e::linesWith(machine->log(), "gave their places to newcomers in the last second, the latest from 127.0.0.")
                   .empty())
      << machine->log();
  // On a loaded machine a few connections end with a network error of their
  // own; give-ways logged as errors would make hundreds of lines.
  EXPECT_LT(e2e::linesWith(machine->log(), "Closing connection").size(), 32u) << machine->log();
  expectServing();
}

// A server whose handshake takes about 4 s, over a slow link, while four
// addresses hold 16 places each and reopen each one closed: its connections
// hold fewer places than any of theirs, so none gives way.
TEST_F(SlowPeerE2e, ASlowServerIsServedWhileOthersHoldEveryPlace) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  Crowd attacker(machine->localPort(), sourcesFrom(2, 5), kPendingCap, true);
  ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() == kPendingCap; })) << machine->log();
  EXPECT_GE(slowlyServedOf(10, 800ms, 400ms), 9);
  expectServing();
}

// Many sessions of one server at once, each with a handshake of about 1.5 s:
// all of them fit among the places.
TEST_F(SlowPeerE2e, ManySlowSessionsOfOneServerAreAllServed) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  EXPECT_EQ(slowlyServedOf(24, 300ms, 0ms), 24);
  expectServing();
}

// Once the server has proved its key, connections from its address keep
// their places while any other address holds one: neither one silent
// connection from each of more addresses than there are places, each
// reopened the moment the agent closes it, nor a flood from 199 addresses,
// nor four addresses holding 16 places each and reopening, makes the
// server's connections give way, however long their handshakes take.
TEST_F(SlowPeerE2e, AServerThatProvedItsKeyKeepsItsPlacesFromOtherAddresses) {
  allowServer();
  start();
  makeKeys();
  {
    Crowd attacker(machine->localPort(), sourcesFrom(2, 2 + kPendingCap), kPendingCap + 1, true);
    ASSERT_TRUE(e2e::waitUntil([&] { return attacker.closed() >= 2 * kPendingCap; })) << machine->log();
    EXPECT_GE(slowlyServedOf(10, 50ms, 200ms), 9);
  }
  {
    Flood flood(machine->localPort(), sourcesFrom(2, 200), 30);
    ASSERT_TRUE(e2e::waitUntil([&] { return flood.opened() >= kPendingCap + 10; }, 10s)) << machine->log();
    EXPECT_GE(slowlyServedOf(10, 300ms, 300ms), 9);
  }
  {
    Crowd attacker(machine->localPort(), sourcesFrom(2, 5), kPendingCap, true);
    ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() == kPendingCap; })) << machine->log();
    EXPECT_EQ(slowlyServedOf(24, 300ms, 0ms), 24);
  }
  expectServing();
}

// A source that floods with more connections than there are places, each
// closed a second after its greeting and reopened, keeps the agent busy
// giving its places to its own newcomers; another address is greeted at once.
TEST_F(SlowPeerE2e, ACrowdedSourceAddsNoWaitForOtherAddresses) {
  allowServer();
  start();
  ASSERT_NO_FATAL_FAILURE(makeKeys());
  Crowd attacker(machine->localPort(), {"127.0.0.2"}, kPendingCap + 4, true, 1s);
  ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() >= kPendingCap / 4; })) << machine->log();
  std::this_thread::sleep_for(1500ms);  // into the turnover
  EXPECT_LT(medianFirstByte("127.0.0.3", 15).count(), 100);  // milliseconds
  expectServing();
}

// Once the agent has accepted the server's key, the connection holds no
// place: a server that waits before its own challenge while silent
// connections from its address take every place of proven addresses keeps
// its session.
TEST_F(SlowPeerE2e, AServerWhoseKeyTheAgentAcceptedHoldsNoPlace) {
  addConfig("Timeout = 60");
  allowServer();
  start();
  makeKeys();
  peer::Client c(machine->localPort(), e2e::serverKeys(), "127.0.0.1", 20s);
  auto& h = c.handshake();
  ASSERT_TRUE(h.exchangeKeys());
  h.sendProceed();
  h.readChallenge();
  h.sendResponse();
  ASSERT_TRUE(h.readAuthResult());
  Crowd silent(machine->localPort(), {"127.0.0.1"}, kProvenCap + 8, false);
  ASSERT_TRUE(e2e::waitUntil([&] { return silent.held() == kProvenCap && silent.closed() == 8; }))
      << silent.held() << " held, " << silent.closed() << " closed\n" << machine->log();
  h.sendChallenge();
  ASSERT_TRUE(h.readChallengeResponse());
  h.sendAuthOk();
  peer::Session session(c.connection(), h.sessionKey());
  EXPECT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session));
}

// Sessions that arrive together, as many as there are places, wait in the
// listen queue: while the agent is held, every connect completes; once it
// runs, each is served.
TEST_F(SlowPeerE2e, ABurstOfSessionsIsServedInFull) {
  allowServer();
  start();
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  constexpr int burst = kPendingCap;
  agent->signal(SIGSTOP);
  std::vector<std::unique_ptr<peer::Client>> clients;
  try {
    for (int i = 0; i < burst; ++i) {
      clients.push_back(std::make_unique<peer::Client>(machine->localPort(), e2e::serverKeys(), "127.0.0.1", 5s));
      clients.back()->connection().setTimeout(60s);
    }
  } catch (const peer::Error& e) {
    ADD_FAILURE() << "connect " << clients.size() << ": " << e.what();
  }
  agent->signal(SIGCONT);
  EXPECT_EQ(servedTogether(clients), burst);
}

}  // namespace
