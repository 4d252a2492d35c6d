// A local client of the agent's status port: PROT_STATUS and a 32-bit flag,
// 1 while a backup runs, at least once a second.
#pragma once

#include "peer/connection.h"

#include <chrono>

namespace peer {

constexpr uint16_t kStatusPort = 1159;

class StatusClient {
public:
    explicit StatusClient(uint16_t port = kStatusPort, const std::string& host = "127.0.0.1",
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : connection_(host, port, timeout) {}

    // The flag of the next status message.
    uint32_t readFlag();

    Connection& connection() { return connection_; }

private:
    Connection connection_;
};

}  // namespace peer
