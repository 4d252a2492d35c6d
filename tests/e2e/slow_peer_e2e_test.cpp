// Peers that arrive all at once, through the real kestrad.
#include "session_fixture.h"

#include "peer/errors.h"
#include "peer/requests.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

using SlowPeerE2e = e2e::SessionTest;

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
