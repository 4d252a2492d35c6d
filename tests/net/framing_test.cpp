#include "net/keep_alive.h"
#include "net/message.h"
#include "net/server_socket.h"

#include "error_of.h"
#include "socket_fixture.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using ::testing::StartsWith;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string be32(std::uint32_t v) { return bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }

class Framing : public testnet::Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    theAgentOptions->timeout = 0;
    netLogger = std::make_shared<winutil::NetLogger>();
    winutil::Logger::instance()->setNetLogger(netLogger);
    server = std::make_unique<Net::ServerSocket>(*agent);
  }
  void TearDown() override {
    winutil::Logger::instance()->setNetLogger(nullptr);
    Connection::TearDown();
  }

  // What the peer has received: at least `atLeast` bytes (waiting for them,
  // since loopback delivery may lag the send), then whatever else is there.
  std::string received(std::size_t atLeast = 0) {
    std::string out;
    char buffer[4096];
    while (out.size() < atLeast) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, n);
    }
    for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) out.append(buffer, n);
    return out;
  }
  void expectReceived(const std::string& expected) { EXPECT_EQ(expected, received(expected.size())); }
  void peerSends(const std::string& data) { ASSERT_EQ(ssize_t(data.size()), ::send(peer, data.data(), data.size(), 0)); }

  std::shared_ptr<winutil::NetLogger> netLogger;
  std::unique_ptr<Net::ServerSocket> server;
};

TEST_F(Framing, CodeAloneIsFourBytes) {
  *server << Net::PROT_AUTH_OK;
  expectReceived(bytes({0xE1, 0xE7, 0xE6, 0x01}));
}

TEST_F(Framing, QueuedRecordsPrecedeTheCodeInOrder) {
  auto* log = winutil::Logger::instance();
  log->log(winutil::INFO) << "first";
  log->log(winutil::DEBUG) << "hidden";
  log->log(winutil::WARN) << "second";
  *server << Net::PROT_ENCRYPTED_MESSAGE << std::uint32_t{7};
  expectReceived(be32(Net::PROT_LOG_INFO) + be32(5) + "first" + be32(Net::PROT_LOG_WARN) + be32(6) +
                 "second" + be32(Net::PROT_ENCRYPTED_MESSAGE) + be32(7));
  EXPECT_EQ(0u, netLogger->pending().second);
}

TEST_F(Framing, ValuesAloneCarryNoRecords) {
  winutil::Logger::instance()->log(winutil::INFO) << "kept";
  *server << std::uint64_t{0x0000000100000002};
  *server << std::string("ab");
  *server << std::string();
  expectReceived(bytes({0, 0, 0, 1, 0, 0, 0, 2}) + be32(2) + "ab" + be32(0));
  EXPECT_NE(0u, netLogger->pending().second);
}

TEST_F(Framing, TypedReads) {
  peerSends(be32(0xE1E7E601) + be32(0x01020304) + bytes({0, 0, 0, 1, 0, 0, 0, 2}) + be32(0) +
            be32(3) + "xyz");
  Net::Code code;
  std::uint32_t u32;
  std::uint64_t u64;
  std::string empty = "not empty", text;
  *server >> code >> u32 >> u64 >> empty >> text;
  EXPECT_EQ(Net::PROT_AUTH_OK, code);
  EXPECT_EQ(0x01020304u, u32);
  EXPECT_EQ(0x0000000100000002u, u64);
  EXPECT_EQ("", empty);
  EXPECT_EQ("xyz", text);
}

TEST_F(Framing, StringLengthAboveLimitIsRefusedBeforeReading) {
  peerSends(be32(Net::ServerSocket::unauthenticatedStringLength + 1));
  std::string text;
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { *server >> text; }),
              StartsWith("Protocol error.  String length (65537) exceeds the limit (65536) ("));

  server->setServerAuthenticated();
  peerSends(be32(Net::ServerSocket::maxStringLength + 1));
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { *server >> text; }),
              StartsWith("Protocol error.  String length (16777217) exceeds the limit (16777216) ("));
}

TEST_F(Framing, StringsOfTheLimitAreRead) {
  theAgentOptions->timeout = 30;
  for (std::uint32_t limit : {Net::ServerSocket::unauthenticatedStringLength, Net::ServerSocket::maxStringLength}) {
    if (limit == Net::ServerSocket::maxStringLength) server->setServerAuthenticated();
    const std::string big(limit, 'q');
    std::thread sender([&] { peerSends(be32(big.size()) + big); });
    std::string text;
    *server >> text;
    sender.join();
    EXPECT_TRUE(text == big) << limit;
  }
}

TEST_F(Framing, ReceivedBytesTakeMemoryAsTheyArrive) {
  theAgentOptions->timeout = 30;
  peerSends(std::string(1000, 'p'));
  closePeer();
  std::string bytes;
  EXPECT_THROW(server->receiveBytes(bytes, Net::ServerSocket::maxStringLength), Net::SocketException);
  // Sized for the first step, not for the 16 MiB announced.
  EXPECT_LE(bytes.capacity(), 256u << 10);
}

TEST_F(Framing, RemoteErrorWhereACodeIsRead) {
  peerSends(be32(Net::PROT_ERROR));
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { server->expectCode(Net::PROT_AUTH_OK); }),
              StartsWith("Remote host has reported an error and closed the connection. ("));
}

TEST_F(Framing, ExpectCodeAcceptsTheExpectedCode) {
  peerSends(be32(Net::PROT_AUTH_PROCEED));
  EXPECT_NO_THROW(server->expectCode(Net::PROT_AUTH_PROCEED));
}

TEST(VerifyCode, MismatchTexts) {
  EXPECT_NO_THROW(Net::ServerSocket::verifyCode(Net::PROT_ECHO, Net::PROT_ECHO));
  const std::string finished = errorOf<winutil::AgentException>(
      [] { Net::ServerSocket::verifyCode(Net::PROT_ENCRYPTED_MESSAGE, Net::PROT_FINISHED); });
  EXPECT_THAT(finished, StartsWith("Remote host has unexpectedly reported it is finished and closed "
                                   "the connection. ("));
  const std::string other = errorOf<winutil::AgentException>([] {
    Net::ServerSocket::verifyCode(Net::PROT_ENCRYPTED_MESSAGE, static_cast<Net::Code>(0x12345678));
  });
  EXPECT_THAT(other, StartsWith("Protocol error.  Expected (0xe1e7e5f5) but received (0x12345678) ("));
  EXPECT_THAT(other, ::testing::MatchesRegex(".*verifyCode.*:[0-9]+\\)"));
}

TEST_F(Framing, FlushedStatusMessageIsSentOnce) {
  {
    Net::ShortMessage message(*agent);
    message << Net::PROT_STATUS << std::uint32_t{1};
    message.flush();
    expectReceived(be32(Net::PROT_STATUS) + be32(1));
  }
  EXPECT_EQ("", received());
}

TEST_F(Framing, LongMessageWritesThrough) {
  Net::LongMessage message(*server);
  message << Net::PROT_BLOCK_DATA;
  expectReceived(be32(Net::PROT_BLOCK_DATA));
}

TEST_F(Framing, ShortMessageToAFailedConnectionIsLostSilently) {
  closePeer();
  ::shutdown(agent->getDescriptor(), SHUT_WR);
  EXPECT_NO_THROW(*server << Net::PROT_AUTH_OK);
}

TEST_F(Framing, KeepAliveStoppedAtOnceSendsNothing) {
  Net::KeepAlive keepAlive(*server);
  keepAlive.stop();
  keepAlive.stop();
  EXPECT_EQ("", received());
}

TEST_F(Framing, KeepAliveRepeatsAtItsInterval) {
  theAgentOptions->timeout = 30;
  Net::KeepAlive keepAlive(*server, std::chrono::milliseconds(5));
  char codes[8];
  ASSERT_EQ(8, ::recv(peer, codes, 8, MSG_WAITALL));
  keepAlive.stop();
  EXPECT_EQ(be32(Net::PROT_KEEP_ALIVE) + be32(Net::PROT_KEEP_ALIVE), std::string(codes, 8));
}

}  // namespace
