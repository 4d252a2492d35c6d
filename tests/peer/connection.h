// The server's end of one agent connection: typed reads and writes in the
// wire encoding, and the agent's log records collected ahead of every code.
#pragma once

#include "peer/bytes.h"
#include "peer/tcp_stream.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace peer {

// One log line that the agent sent ahead of a code.
struct LogRecord {
    uint32_t code;  // PROT_LOG_ERROR, PROT_LOG_WARN or PROT_LOG_INFO
    std::string text;

    // "ERROR", "WARN" or "INFO".
    std::string level() const;
    bool operator==(const LogRecord& other) const { return code == other.code && text == other.text; }
};

class Connection {
public:
    // Strings from the agent longer than this are refused before any
    // allocation; an envelope's ciphertext is bounded the same way.
    static constexpr std::size_t kMaxLength = 64u << 20;

    Connection(const std::string& host, uint16_t port,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void setTimeout(std::chrono::milliseconds timeout) { stream_.setTimeout(timeout); }

    // One message, in one send.
    void send(const Bytes& message);
    void send(const Writer& message) { send(message.bytes()); }
    void sendCode(uint32_t code);

    // The next code that is not a log record; records before it are kept.
    // PROT_ERROR is returned like any other code.
    uint32_t readCode();
    // readCode, raising UnexpectedCode unless it is `expected`.
    void expectCode(uint32_t expected);
    uint32_t readU32();
    uint64_t readU64();
    Bytes readString();
    Bytes readBytes(std::size_t count);
    // Exactly `count` bytes into `data`.
    void readInto(char* data, std::size_t count) { stream_.receive(data, count); }
    // Raises unless the agent closes the connection next (log records
    // before the close are kept).
    void expectClosed();
    // True when a read would not wait, within `wait`.
    bool readable(std::chrono::milliseconds wait) { return stream_.readable(wait); }
    // When bytes last went out (see TcpStream::lastSent).
    std::chrono::steady_clock::time_point lastSent() const { return stream_.lastSent(); }
    std::size_t unacknowledged() const { return stream_.unacknowledged(); }
    // Ends the sending side; the agent's next read finds end of stream.
    void shutdownSend() { stream_.shutdownSend(); }
    // Ends both sides: a read or send waiting on another thread ends.
    void shutdown() { stream_.shutdown(); }

    // Log records received so far, in order.
    const std::vector<LogRecord>& records() const { return records_; }
    // Hands the records over and starts a fresh list.
    std::vector<LogRecord> takeRecords();

private:
    TcpStream stream_;
    std::vector<LogRecord> records_;
};

// Runs `send`. An agent that fails a request may close the connection
// before it has read all that was sent; a send that finds it closed is then
// dropped, and the next read gets the agent's answer, which tells why.
void sendUntilClosed(const std::function<void()>& send);

}  // namespace peer
