// IPv4 TCP sockets: listeners, connected streams, exact-length receive and
// chunked send, each with the network inactivity time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>

namespace Net {

class SocketException : public std::exception {
 public:
  explicit SocketException(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

class Socket {
 public:
  static constexpr int invalidDescriptor = -1;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket();

  // Closes the descriptor once; errors are ignored.
  void close();
  int getDescriptor() const { return descriptor; }

 protected:
  // A new IPv4 stream socket.
  Socket();
  // Takes a descriptor that is already open.
  explicit Socket(int descriptor);

  int descriptor;
  bool closed = false;
};

class TcpSocket : public Socket {
 public:
  explicit TcpSocket(int descriptor);
  ~TcpSocket() override = default;

  // Sends every byte, in pieces of at most 65536 bytes. A send that makes no
  // progress for the network time-out fails; a stop request ends one that is
  // blocked (winutil::ShutdownException).
  void send(const void* data, std::uint64_t count);
  // Fills `buffer` with exactly `count` bytes; each wait for data is bounded by
  // the network time-out of the options.
  std::uint32_t receive(void* buffer, std::uint64_t count);
  // The peer's numeric address; "" when it cannot be determined.
  std::string getPeerAddress() const;
};

class TcpListener : public Socket {
 public:
  // The kernel caps the queue at its configured maximum, so that sessions
  // arriving together wait there instead of being dropped.
  static constexpr int backlog = std::numeric_limits<int>::max();

  TcpListener() = default;
  ~TcpListener() override = default;

  // Binds to `address` (network byte order: 0 for all, loopback for local only).
  void bind(std::uint32_t address, std::uint16_t port);
  // Puts the socket into the listening state; false when that failed.
  bool listen();
  // True when a connection is pending within `wait`.
  bool waitForConnection(std::chrono::milliseconds wait) const;
  std::unique_ptr<TcpSocket> accept();
};

}  // namespace Net
