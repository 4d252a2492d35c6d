// A connected TCP stream with a time-out on every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

class TcpStream {
public:
    // Connects to host:port (a name or a numeric address); the time-out bounds
    // the connect and every later wait for data, or for room to send.
    TcpStream(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Sends every byte with as few sends as the system allows; a wait of
    // the time-out in which the system takes none raises TimeoutError.
    void send(const void* data, std::size_t count);
    // When the system last took bytes of a send (or the stream was made):
    // a send that is still going out moves it at each part.
    std::chrono::steady_clock::time_point lastSent() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSent_.load()));
    }
    // The bytes sent that the agent has not yet acknowledged; while it
    // changes, bytes are moving though no send is being made.
    std::size_t unacknowledged() const;
    // Fills `data` with exactly `count` bytes. End of stream raises
    // ConnectionClosed, silence longer than the time-out TimeoutError.
    void receive(void* data, std::size_t count);
    // True when a receive would not wait: bytes are there, or the end of
    // the stream or an error is, within `wait`.
    bool readable(std::chrono::milliseconds wait);
    // Shuts the sending side down: the agent reads end of stream.
    void shutdownSend();
    // Shuts both sides down: a receive or send waiting on another thread
    // ends.
    void shutdown();

private:
    void waitReadable();
    // One recv into `data`, waiting first; returns the byte count (never 0).
    std::size_t receiveSome(char* data, std::size_t count, std::size_t got, std::size_t wanted);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::atomic<std::chrono::steady_clock::rep> lastSent_;
    // Bytes received ahead of the reads that will want them: small reads
    // (codes, block headers) cost no system call each.
    std::string buffer_;
    std::size_t bufferStart_ = 0;
    std::size_t bufferEnd_ = 0;
};

}  // namespace peer
