// A connected TCP stream with a time-out on every wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

class TcpStream {
public:
    // Connects to host:port (a name or a numeric address); the time-out bounds
    // the connect and every later wait for data.
    TcpStream(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Sends every byte with as few sends as the system allows.
    void send(const void* data, std::size_t count);
    // Fills `data` with exactly `count` bytes. End of stream raises
    // ConnectionClosed, silence longer than the time-out TimeoutError.
    void receive(void* data, std::size_t count);
    // Shuts the sending side down: the agent reads end of stream.
    void shutdownSend();

private:
    void waitReadable();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
};

}  // namespace peer
