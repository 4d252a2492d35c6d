#include "net/socket.h"

#include "error_of.h"
#include "socket_fixture.h"
#include "winutil/service_state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testnet::Connection;

// Waits until `fd` holds `n` unread bytes.
void awaitBytes(int fd, int n) {
  for (int queued = 0; queued < n;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ioctl(fd, FIONREAD, &queued);
  }
}

TEST_F(Connection, ReceiveCollectsSeveralSmallSends) {
  std::thread sender([&] {
    for (const char* piece : {"ab", "cd", "ef"}) {
      ::send(peer, piece, 2, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buffer[6];
  EXPECT_EQ(6u, agent->receive(buffer, 6));
  sender.join();
  EXPECT_EQ("abcdef", std::string(buffer, 6));
}

TEST_F(Connection, ReceiveOfNothingDoesNotWait) {
  char byte;
  EXPECT_EQ(0u, agent->receive(&byte, 0));
}

TEST_F(Connection, SilenceAfterPartOfARead) {
  theAgentOptions->timeout = 0;
  ::send(peer, "abc", 3, 0);
  awaitBytes(agent->getDescriptor(), 3);
  char buffer[4];
  EXPECT_EQ("Timed out while receiving data from remote host after (0) seconds. (Received  3/4)",
            errorOf<Net::SocketException>([&] { agent->receive(buffer, 4); }));
}

TEST_F(Connection, PeerClosedDuringReceive) {
  closePeer();
  char buffer[4];
  EXPECT_THAT(errorOf<Net::SocketException>([&] { agent->receive(buffer, 4); }),
              MatchesRegex("Remote host unexpectedly closed connection after trying to read for "
                           "\\([0-9]+\\.[0-9][0-9]\\) seconds"));
}

TEST_F(Connection, SendToClosedPeerRaisesWithSocketError) {
  closePeer();
  const std::string chunk(65536, 'x');
  const std::string text = errorOf<Net::SocketException>([&] {
    for (int i = 0; i < 100; ++i) agent->send(chunk.data(), chunk.size());
  });
  EXPECT_THAT(text, StartsWith("Failed to send data to remote host (10054): "));
  EXPECT_THAT(text, ::testing::EndsWith("\r\n"));
}

TEST_F(Connection, SendToAPeerThatStopsReadingTimesOut) {
  theAgentOptions->timeout = 0;
  const std::string data(64 << 20, 'x');
  EXPECT_THAT(errorOf<Net::SocketException>([&] { agent->send(data.data(), data.size()); }),
              MatchesRegex("Timed out while sending data to remote host after \\(0\\) seconds\\. "
                           "\\(Sent  [1-9][0-9]*/67108864\\)"));
}

// A stop request ends every receive, one whose bytes are already there
// included, so that a peer that keeps sending cannot hold it; it ends a send
// that cannot go on, and one that can still goes through.
TEST_F(Connection, StopRequestEndsEveryReceiveAndABlockedSend) {
  serviceRunning = 0;
  agent->send("abc", 3);
  awaitBytes(peer, 3);
  ::send(peer, "de", 2, 0);
  awaitBytes(agent->getDescriptor(), 2);
  char buffer[2];
  const std::string received = errorOf<winutil::ShutdownException>([&] { agent->receive(buffer, 2); });
  const std::string data(64 << 20, 'x');
  const std::string sent = errorOf<winutil::ShutdownException>([&] { agent->send(data.data(), data.size()); });
  serviceRunning = 1;
  EXPECT_EQ(received, "Service shutdown detected, shutting down..");
  EXPECT_EQ(sent, "Service shutdown detected, shutting down..");
}

// Abandoned from another thread, a connection's receive ends at once, its
// peer sees the end of the stream, and checkWanted raises from then on.
TEST_F(Connection, AbandonEndsAWaitingReceiveAtOnce) {
  EXPECT_NO_THROW(agent->checkWanted());
  std::thread other([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    agent->abandon();
  });
  char buffer[4];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(agent->receive(buffer, sizeof buffer), Net::SocketException);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(agent->abandoned());
  EXPECT_THROW(agent->checkWanted(), Net::AbandonedException);
  char byte;
  EXPECT_EQ(0, ::recv(peer, &byte, 1, 0));
}

// Everything the peer can still read, up to the end of the stream.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "no end of stream after " << out.size() << " bytes";
      return out;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Numbered 100-byte messages to a peer that stops reading, until a send times
// out: the peer then finds the messages taken before it, whole and in order,
// and the end of the stream; every later send or receive gives that error.
TEST_F(Connection, AFailedSendEndsTheStreamAfterTheLastWholeMessage) {
  theAgentOptions->timeout = 1;
  constexpr std::size_t size = 100;
  std::uint32_t sent = 0;
  const std::string error = errorOf<Net::SocketException>([&] {
    for (;; ++sent) {
      std::string message(size, static_cast<char>(sent));
      std::memcpy(&message[0], &sent, sizeof sent);
      agent->send(message.data(), message.size());
    }
  });
  EXPECT_THAT(error, MatchesRegex("Timed out while sending data to remote host after \\(1\\) seconds\\. "
                                  "\\(Sent  0/100\\)"));
  EXPECT_EQ(error, errorOf<Net::SocketException>([&] { agent->send("x", 1); }));
  char byte;
  EXPECT_EQ(error, errorOf<Net::SocketException>([&] { agent->receive(&byte, 1); }));

  const std::string stream = readToEnd(peer);
  ASSERT_EQ(stream.size(), std::size_t{sent} * size);
  for (std::uint32_t i = 0; i < sent; ++i) {
    std::uint32_t number;
    std::memcpy(&number, &stream[i * size], sizeof number);
    ASSERT_EQ(number, i);
  }
}

// After a failed send the close first drops what the peer still sends, so
// the peer reads the taken bytes and the end rather than a reset.
TEST_F(Connection, CloseAfterAFailedSendLetsThePeerReadWhatWasTaken) {
  theAgentOptions->timeout = 1;
  const std::string chunk(65536, 'x');
  std::uint64_t taken = 0;
  try {
    for (;; taken += chunk.size()) agent->send(chunk.data(), chunk.size());
  } catch (const Net::SocketException&) {
  }
  ASSERT_GT(taken, 0u);
  const std::string unread(1 << 20, 'r');
  std::thread closer([&] { agent->close(); });
  // The peer goes on sending after the agent gave up, then reads.
  for (std::size_t at = 0; at < unread.size();) {
    const ssize_t n = ::send(peer, unread.data() + at, unread.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    at += static_cast<std::size_t>(n);
  }
  const std::string stream = readToEnd(peer);
  ::shutdown(peer, SHUT_WR);
  closer.join();
  EXPECT_GE(stream.size(), taken);
  EXPECT_EQ(std::string::npos, stream.find_first_not_of('x'));
}

// A peer that keeps sending after a failed send, and never ends its side,
// holds the close only a few seconds, however long the network time-out.
TEST_F(Connection, CloseAfterAFailedSendDrainsAPeerThatKeepsSendingOnlyAFewSeconds) {
  theAgentOptions->timeout = 1;
  const std::string chunk(65536, 'x');
  EXPECT_THROW(
      for (;;) agent->send(chunk.data(), chunk.size()), Net::SocketException);
  theAgentOptions->timeout = 160;
  std::atomic<bool> closed{false};
  std::thread keepSending([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!closed && std::chrono::steady_clock::now() < end) {
      ::send(peer, "k", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::shutdown(peer, SHUT_WR);
  });
  const auto start = std::chrono::steady_clock::now();
  agent->close();
  const auto took = std::chrono::steady_clock::now() - start;
  closed = true;
  keepSending.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 20);
}

// A bound on the whole exchange ends a peer that keeps trickling bytes.
TEST_F(Connection, ExchangeLimitEndsATricklingPeer) {
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      ::send(peer, "t", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  char buffer[1000];
  agent->limitExchange(std::chrono::seconds(1));
  const std::string text = errorOf<Net::SocketException>([&] { agent->receive(buffer, sizeof buffer); });
  agent->endExchangeLimit();
  EXPECT_EQ(5u, agent->receive(buffer, 5));
  done = true;
  trickle.join();
  EXPECT_THAT(text, MatchesRegex("Timed out while receiving data from remote host: the exchange took longer "
                                 "than \\(1\\) seconds\\. \\(Received  [1-9][0-9]*/1000\\)"));
}

TEST_F(Connection, LargeSendArrivesWhole) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got(data.size(), '\0');
  std::thread reader([&] {
    std::size_t n = 0;
    while (n < got.size()) {
      const ssize_t r = ::recv(peer, &got[n], got.size() - n, 0);
      if (r <= 0) break;
      n += r;
    }
  });
  agent->send(data.data(), data.size());
  reader.join();
  EXPECT_TRUE(got == data);
}

// A batch's short tail goes out at once instead of waiting for the peer's
// delayed acknowledgement of the data before it.
TEST_F(Connection, AcceptedSocketSendsWithoutDelay) {
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(0, ::getsockopt(agent->getDescriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
  EXPECT_NE(0, noDelay);
}

TEST_F(Connection, PeerAddress) {
  EXPECT_EQ("127.0.0.1", agent->getPeerAddress());
  closePeer();
  agent->close();
  EXPECT_EQ("", agent->getPeerAddress());
}

TEST_F(Connection, DescriptorIsClosedOnce) {
  const int fd = agent->getDescriptor();
  agent->close();
  agent->close();
  // The number is free again; a file opened now gets it and must survive the
  // socket's destruction.
  const int reused = ::dup(peer);
  ASSERT_EQ(fd, reused);
  agent.reset();
  EXPECT_NE(-1, ::fcntl(reused, F_GETFD));
  ::close(reused);
}

TEST(TcpListener, BindFailsWhileAnotherSocketListens) {
  Net::TcpListener first;
  first.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(first.listen());
  const std::uint16_t port = testnet::localPort(first.getDescriptor());
  Net::TcpListener second;
  EXPECT_EQ("Failed to bind to port (" + std::to_string(port) + "). Is the service already running?",
            errorOf<Net::SocketException>([&] { second.bind(htonl(INADDR_LOOPBACK), port); }));
}

TEST(TcpListener, RebindsPortLeftInTimeWait) {
  std::uint16_t port;
  {
    Net::TcpListener first;
    first.bind(htonl(INADDR_LOOPBACK), 0);
    ASSERT_TRUE(first.listen());
    port = testnet::localPort(first.getDescriptor());
    const int client = testnet::connectTo(port);
    ASSERT_TRUE(first.waitForConnection(std::chrono::seconds(5)));
    first.accept()->close();  // the agent closes first: its side enters TIME_WAIT
    char byte;
    ::recv(client, &byte, 1, 0);
    ::close(client);
  }
  Net::TcpListener again;
  EXPECT_NO_THROW(again.bind(htonl(INADDR_LOOPBACK), port));
}

TEST(TcpListener, AcceptTakesOnlyWhatIsWaiting) {
  Net::TcpListener listener;
  listener.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(listener.listen());
  EXPECT_EQ(nullptr, listener.accept());
  const int client = testnet::connectTo(testnet::localPort(listener.getDescriptor()));
  ASSERT_TRUE(listener.waitForConnection(std::chrono::seconds(10)));
  const std::unique_ptr<Net::TcpSocket> accepted = listener.accept();
  ASSERT_NE(nullptr, accepted);
  EXPECT_EQ(nullptr, listener.accept());
  // The connection itself still blocks.
  EXPECT_EQ(0, ::fcntl(accepted->getDescriptor(), F_GETFL) & O_NONBLOCK);
  ::close(client);
}

TEST(TcpListener, WaitForConnectionTimesOut) {
  Net::TcpListener listener;
  listener.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(listener.listen());
  EXPECT_FALSE(listener.waitForConnection(std::chrono::milliseconds(0)));
  const int client = testnet::connectTo(testnet::localPort(listener.getDescriptor()));
  EXPECT_TRUE(listener.waitForConnection(std::chrono::seconds(10)));
  ::close(client);
}

}  // namespace
