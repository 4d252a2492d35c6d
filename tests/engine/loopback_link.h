// The two ends of a loopback connection: the test backup server's and the
// agent's, as accepted by a listener on a free port.
#pragma once

#include "net/key_msg.h"
#include "net/socket.h"
#include "peer/connection.h"
#include "peer/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

// Listens on a free loopback port, connects the server's end and accepts
// the agent's. Wrap calls in ASSERT_NO_FATAL_FAILURE.
inline void openLoopback(Net::TcpListener& listener, std::unique_ptr<peer::Connection>& serverEnd,
                         std::unique_ptr<Net::TcpSocket>& agentEnd) {
  listener.bind(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(listener.listen());
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(listener.getDescriptor(), reinterpret_cast<sockaddr*>(&a), &n);
  serverEnd = std::make_unique<peer::Connection>("127.0.0.1", ntohs(a.sin_port));
  agentEnd = listener.accept();
}

// The server's copy of a key the agent made.
inline peer::SessionKey serverCopy(const KeyMsg& key) { return {1, key.getIV(), key.getKey()}; }
