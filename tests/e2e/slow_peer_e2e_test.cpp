// Peers that stop reading or arrive all at once, through the real kestrad.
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

using SlowPeerE2e = e2e::SessionTest;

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
