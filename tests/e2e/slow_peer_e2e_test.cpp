// Peers that stop reading, trickle, crowd the agent before they authenticate
// or arrive all at once, through the real kestrad.
#include "session_fixture.h"

#include "peer/backup_exchange.h"
#include "peer/errors.h"
#include "peer/requests.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::describe;
using peer::Bytes;
using peer::Writer;

// The agent's cap on connections whose server has not authenticated yet,
// and the share of it that one address may hold.
constexpr int kPendingCap = 64;
constexpr int kSourceShare = kPendingCap / 4;

// Silent connections to the agent from the given source addresses, opened in
// turn. The agent greets a connection once it has a place; with `reopen`,
// each connection the agent closes is opened again at once.
class Crowd {
 public:
  Crowd(std::uint16_t port, const std::vector<std::string>& sources, int size, bool reopen)
      : port_(port), reopen_(reopen) {
    for (int i = 0; i < size; ++i) {
      const std::string& source = sources[static_cast<std::size_t>(i) % sources.size()];
      members_.push_back({open(source), source, false});
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const Member& m : members_)
      if (m.fd >= 0) ::close(m.fd);
  }
  // Greeted and still open.
  int held() const { return held_; }
  // Closed by the agent before any greeting.
  int refused() const { return refused_; }

 private:
  struct Member {
    int fd;
    std::string source;
    bool greeted;
  };

  int open(const std::string& source) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void watch() {
    std::vector<pollfd> ready;
    while (!stop_) {
      ready.clear();
      for (Member& m : members_) {
        if (m.fd < 0 && reopen_) m.fd = open(m.source);
        ready.push_back({m.fd, POLLIN, 0});
      }
      if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        if (m.fd < 0 || ready[i].revents == 0) continue;
        char bytes[512];
        const ssize_t n = ::recv(m.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) {
          if (!m.greeted) ++held_;
          m.greeted = true;
        } else if (n == 0 || errno != EAGAIN) {
          ::close(m.fd);
          m.fd = -1;
          if (m.greeted) --held_; else ++refused_;
          m.greeted = false;
        }
      }
    }
  }

  const std::uint16_t port_;
  const bool reopen_;
  std::vector<Member> members_;
  std::atomic<int> held_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

  // Tries of the allowed server at 127.0.0.1, one a second: how many had a
  // session and an echo.
  int servedOf(int tries) const {
    int served = 0;
    for (int i = 0; i < tries; ++i) {
      try {
        peer::Client c(machine->localPort(), e2e::serverKeys(), "127.0.0.1", 10s);
        if (c.authenticate() == peer::HandshakeOutcome::SessionUp &&
            peer::echo(c.session()) == peer::PROT_ECHO_REPLY)
          ++served;
      } catch (const peer::Error&) {
      }
      std::this_thread::sleep_for(1s);
    }
    return served;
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
  e2e::expectClosingError(c->connection(),
                          "Timed out while receiving data from remote host: the exchange took longer than (2) "
                          "seconds. (Received  ");
  expectServing();
}

// Silent connections, from addresses that each stay within their share,
// until the agent runs out of descriptors: it logs that once, goes on
// listening, and serves a backup once they have gone.
TEST_F(SlowPeerE2e, RunningOutOfDescriptorsOnlyPausesTheAcceptLoop) {
  smallMachine();
  allowServer();
  start();
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));  // keys made
  const std::size_t open = e2e::openDescriptors(agent->pid());
  e2e::limitDescriptors(agent->pid(), open + 24);
  std::optional<Crowd> silent;
  silent.emplace(machine->localPort(), std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 48, false);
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
// from five addresses in turn so that none fills its share: the ones over the
// cap are closed at once, and an authenticated server, with descriptors left
// for its backup, is served.
TEST_F(SlowPeerE2e, ConnectionsOverTheCapBeforeAuthenticationAreClosedAtOnce) {
  smallMachine();
  addConfig("Timeout = 60");
  allowServer();
  start();
  auto c = session();
  e2e::limitDescriptors(agent->pid(), e2e::openDescriptors(agent->pid()) + 100);
  constexpr int size = 200;
  Crowd silent(machine->localPort(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, size,
               false);
  ASSERT_TRUE(e2e::waitUntil([&] { return silent.held() + silent.refused() == size; })) << machine->log();
  EXPECT_EQ(silent.held(), kPendingCap);
  EXPECT_EQ(silent.refused(), size - kPendingCap);
  EXPECT_EQ(e2e::linesWith(machine->log(), "Closing new connections").size(), 1u) << machine->log();
  expectBackup(*c);
  expectServing();
}

// An attacker at another address that holds every place it can and reopens
// each one closed, at once, holds only its share: the server finds a place.
TEST_F(SlowPeerE2e, AnAttackerAtAnotherAddressDoesNotKeepTheServerOut) {
  allowServer();
  start();
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));  // keys made
  Crowd attacker(machine->localPort(), {"127.0.0.2"}, kPendingCap, true);
  ASSERT_TRUE(e2e::waitUntil([&] { return attacker.held() >= kSourceShare; })) << machine->log();
  EXPECT_GE(servedOf(10), 9);
  EXPECT_FALSE(e2e::linesWith(machine->log(), "Closing new connections from 127.0.0.2: 16 of its connections").empty());
  expectServing();
}

// Silent connections from the server's own address, held: beyond its share
// they are closed at once, and once the places held have waited a few
// seconds, each gives way to the server.
TEST_F(SlowPeerE2e, SilentConnectionsFromTheServersAddressGiveWayToIt) {
  addConfig("Timeout = 60");
  allowServer();
  start();
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));  // keys made
  Crowd silent(machine->localPort(), {"127.0.0.1"}, kPendingCap, false);
  ASSERT_TRUE(e2e::waitUntil([&] { return silent.held() + silent.refused() == kPendingCap; })) << machine->log();
  EXPECT_EQ(silent.held(), kSourceShare);
  std::this_thread::sleep_for(4s);  // longer than a handshake may wait
  EXPECT_GE(servedOf(10), 9);
  EXPECT_LT(silent.held(), kSourceShare);
  expectServing();
}

// Sessions that arrive together wait in the listen queue, however many: while
// the agent is held, every connect completes; once it runs, each is served.
TEST_F(SlowPeerE2e, ABurstOfSessionsIsServedInFull) {
  allowServer();
  start();
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  constexpr int burst = 100;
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
  std::atomic<int> served{0};
  std::vector<std::thread> sessions;
  for (auto& client : clients)
    sessions.emplace_back([&client, &served] {
      try {
        if (client->authenticate() == peer::HandshakeOutcome::SessionUp &&
            peer::echo(client->session()) == peer::PROT_ECHO_REPLY)
          ++served;
      } catch (const peer::Error&) {
      }
    });
  for (auto& t : sessions) t.join();
  EXPECT_EQ(served.load(), burst);
}

}  // namespace
