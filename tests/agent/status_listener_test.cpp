#include "agent/status_listener.h"

#include "net/backup_activity.h"
#include "tests/net/socket_fixture.h"
#include "winutil/service_state.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

class StatusSession : public testnet::Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    timeval wait{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  void TearDown() override {
    serviceRunning = 1;
    Connection::TearDown();
  }

  // Runs the session on the agent's end of the connection.
  std::future<void> start(std::chrono::milliseconds sendLimit = statusSendLimit) {
    std::shared_ptr<Net::TcpSocket> socket = std::move(agent);
    return std::async(std::launch::async, [socket, sendLimit] { statusSession(socket, sendLimit); });
  }
  bool messageWaiting() const {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 10) == 1;
  }

  // The flag of the next status message; -1 when none came.
  int nextFlag() {
    unsigned char m[8];
    if (::recv(peer, m, sizeof m, MSG_WAITALL) != 8) return -1;
    EXPECT_EQ(0xE1E7F5EEu, std::uint32_t(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3]);
    return m[7];
  }
  // Reads until a message carries `flag`; a few messages at most.
  bool flagBecomes(int flag) {
    for (int i = 0; i < 4; ++i)
      if (nextFlag() == flag) return true;
    return false;
  }
};

TEST_F(StatusSession, FlagFollowsOverlappingBackups) {
  BackupActivity& activity = BackupActivity::instance();
  std::future<void> session = start();
  EXPECT_EQ(0, nextFlag());  // at once, with no backup running

  activity.begin();
  EXPECT_TRUE(flagBecomes(1));
  activity.begin();
  activity.end();
  EXPECT_EQ(1, nextFlag());  // one backup still exists
  activity.end();
  EXPECT_TRUE(flagBecomes(0));

  serviceRunning = 0;
  EXPECT_EQ(std::future_status::ready, session.wait_for(30s));
}

TEST_F(StatusSession, ABackupStartIsSentOnItsNotificationNotAtTheEndOfTheWait) {
  BackupActivity& activity = BackupActivity::instance();
  // Without the notification the next message would come after an hour:
  // the client's receive time-out ends such a failure, and the session is
  // detached so that it does not hold up the test program.
  std::shared_ptr<Net::TcpSocket> socket = std::move(agent);
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> session = ended->get_future();
  std::thread([socket, ended] {
    statusSession(socket, statusSendLimit, 1h);
    ended->set_value();
  }).detach();
  EXPECT_EQ(0, nextFlag());
  int begun = 0;
  // The session may not be waiting yet: every begin notifies again.
  while (!messageWaiting() && begun < 1000) {
    activity.begin();
    ++begun;
  }
  EXPECT_EQ(1, nextFlag());
  serviceRunning = 0;
  while (begun-- > 0) activity.end();
  // A change wakes the session, which then finds the flag cleared; it may
  // have been between its send and its wait when the last one came.
  for (int i = 0; i < 3000 && session.wait_for(10ms) != std::future_status::ready; ++i) {
    activity.begin();
    activity.end();
  }
  EXPECT_EQ(std::future_status::ready, session.wait_for(0s));
}

TEST_F(StatusSession, AClientThatNeverReadsEndsItsSession) {
  // Keep the agent's send buffer and the client's receive window full: the
  // kernel grows a receive buffer that is not read, and a status message
  // would fit in each bit of room it frees. The session runs detached, so
  // that a failure does not hold up the test program.
  std::shared_ptr<Net::TcpSocket> socket = std::move(agent);
  const int fd = socket->getDescriptor();
  const std::string block(65536, 's');
  const auto fill = [&] {
    while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
  };
  fill();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> session = ended->get_future();
  std::thread([socket, ended] {
    statusSession(socket, 50ms);
    ended->set_value();
  }).detach();
  for (int i = 0; i < 3000 && session.wait_for(10ms) != std::future_status::ready; ++i) fill();
  EXPECT_EQ(std::future_status::ready, session.wait_for(0s));
}

TEST_F(StatusSession, AClosedClientEndsItsSession) {
  std::future<void> session = start();
  EXPECT_EQ(0, nextFlag());
  closePeer();
  EXPECT_EQ(std::future_status::ready, session.wait_for(30s));
}

}  // namespace
