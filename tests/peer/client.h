// One connection to an agent as a backup server sees it: connect,
// authenticate, then requests in envelopes.
#pragma once

#include "peer/connection.h"
#include "peer/handshake.h"
#include "peer/server_keys.h"
#include "peer/session.h"

#include <chrono>
#include <memory>
#include <string>

namespace peer {

class Client {
public:
    Client(uint16_t port, const ServerKeys& keys, const std::string& host = "127.0.0.1",
           std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : connection_(host, port, timeout), handshake_(connection_, keys) {}

    // The whole handshake; the session is ready when it returns SessionUp.
    HandshakeOutcome authenticate(const HandshakeOptions& options = {});

    Connection& connection() { return connection_; }
    Handshake& handshake() { return handshake_; }
    // The session after authenticate() returned SessionUp.
    Session& session();

private:
    Connection connection_;
    Handshake handshake_;
    std::unique_ptr<Session> session_;
};

}  // namespace peer
