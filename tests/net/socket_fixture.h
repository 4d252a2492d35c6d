// A loopback listener with a plain POSIX client connected to it.
#pragma once

#include "net/socket.h"
#include "winutil/agent_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

namespace testnet {

// Reads back the port the system picked when the socket was bound to port 0.
inline std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return fd;
}

// The agent's side (`agent`) of a connection from a raw client (`peer`).
class Connection : public ::testing::Test {
 protected:
  // AgentOptions is installed in the global before the sockets are made. The peer connects before
  // accept, so accept takes the connection that is already pending.
  void SetUp() override {
    theAgentOptions = std::make_shared<AgentOptions>("/tmp");
    listener.bind(htonl(INADDR_LOOPBACK), 0);
    ASSERT_TRUE(listener.listen());
    port = localPort(listener.getDescriptor());
    peer = connectTo(port);
    agent = listener.accept();
  }
  void TearDown() override {
    // A peer of -1 means closePeer already closed it, so it is not closed twice.
    if (peer >= 0) ::close(peer);
    theAgentOptions.reset();
  }
  void closePeer() {
    ::close(peer);
    // Marks the descriptor closed so TearDown skips it.
    peer = -1;
  }

  Net::TcpListener listener;
  std::uint16_t port = 0;
  int peer = -1;
  std::unique_ptr<Net::TcpSocket> agent;
};

}  // namespace testnet
