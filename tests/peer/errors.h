// Errors raised by the test backup server.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace peer {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The agent broke the protocol (wrong code, bad lengths, trailing bytes).
class ProtocolError : public Error {
public:
    using Error::Error;
};

// A code other than the one expected arrived; the test can look at which.
class UnexpectedCode : public ProtocolError {
public:
    UnexpectedCode(uint32_t expected, uint32_t received);
    uint32_t expected() const { return expected_; }
    uint32_t received() const { return received_; }

private:
    uint32_t expected_;
    uint32_t received_;
};

// The agent closed the connection.
class ConnectionClosed : public Error {
public:
    using Error::Error;
};

// Nothing arrived within the connection's time-out.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// A key, digest or cipher operation failed, or a key blob was malformed.
class CryptoError : public Error {
public:
    using Error::Error;
};

std::string hex32(uint32_t value);

}  // namespace peer
