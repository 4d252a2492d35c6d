#include "agent/accept_loop.h"

#include "tests/net/socket_fixture.h"
#include "tests/volume/log_capture.h"
#include "winutil/service_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Connection threads that start or fail as scripted; the stop follows the
// last start.
class ScriptedThreads : public ConnectionThreads {
 public:
  explicit ScriptedThreads(std::vector<bool> starts) : starts(std::move(starts)) {}
  void reap() override {}
  void start(std::shared_ptr<Net::TcpSocket>, std::unique_ptr<PendingAuthentications::Place>) override {
    const bool started = starts.at(calls++);
    if (calls == starts.size()) serviceRunning = 0;
    if (!started) throw std::system_error(EAGAIN, std::generic_category(), "thread");
  }

 private:
  std::vector<bool> starts;
  std::size_t calls = 0;
};

// Threads that cannot be started are logged once until one is started again.
TEST(AcceptLoop, AThreadShortageIsLoggedOnceUntilAThreadStarts) {
  testutil::LogCapture log;
  Net::TcpListener listener;
  listener.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(listener.listen());
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(testnet::connectTo(testnet::localPort(listener.getDescriptor())));

  ScriptedThreads threads({false, false, true, false});
  acceptConnections(listener, threads);
  serviceRunning = 1;
  for (const int fd : clients) ::close(fd);

  std::size_t logged = 0;
  for (const std::string& line : log.at(winutil::ERROR))
    if (line.find("failed to start a connection thread: ") == 0) ++logged;
  EXPECT_EQ(2u, logged);
}

// Records the turn of each start: a turn begins with its reap.
class TurnRecorder : public ConnectionThreads {
 public:
  explicit TurnRecorder(std::size_t stopAfter) : stopAfter(stopAfter) {}
  void reap() override { ++turn; }
  void start(std::shared_ptr<Net::TcpSocket>, std::unique_ptr<PendingAuthentications::Place>) override {
    turns.push_back(turn);
    if (turns.size() == stopAfter) serviceRunning = 0;
  }
  std::vector<std::size_t> turns;

 private:
  const std::size_t stopAfter;
  std::size_t turn = 0;
};

// Connections waiting together are all taken in the turn that finds them.
TEST(AcceptLoop, TakesEveryWaitingConnectionInOneTurn) {
  Net::TcpListener listener;
  listener.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(listener.listen());
  constexpr std::size_t waiting = 20;
  std::vector<int> clients;
  for (std::size_t i = 0; i < waiting; ++i)
    clients.push_back(testnet::connectTo(testnet::localPort(listener.getDescriptor())));

  TurnRecorder threads(waiting);
  acceptConnections(listener, threads);
  serviceRunning = 1;
  for (const int fd : clients) ::close(fd);

  EXPECT_EQ(std::vector<std::size_t>(waiting, 1), threads.turns);
}

}  // namespace
