// Peers that stop reading, trickle or arrive all at once, through the real
// kestrad.
#include "session_fixture.h"

#include "peer/errors.h"
#include "peer/requests.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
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
  void expectServing() {
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(e2e::listening(machine->localPort()));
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
