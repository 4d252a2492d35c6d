// IPv4 TCP sockets: listeners, connected streams, exact-length receive and
// chunked send, each with the network inactivity time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Net {

class SocketException : public std::exception {
 public:
  explicit SocketException(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// The system ran out of descriptors or memory for a new socket: the listener
// can accept again once some are free.
class SocketShortageException : public SocketException {
 public:
  using SocketException::SocketException;
};

// The connection was ended by the agent itself (its place went to a
// newcomer): its thread gives up without a word to the peer.
class AbandonedException : public SocketException {
 public:
  AbandonedException() : SocketException("connection abandoned for a newcomer") {}
};

class Socket {
 public:
  static constexpr int invalidDescriptor = -1;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket();

  // Closes the descriptor once; errors are ignored.
  virtual void close();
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
  ~TcpSocket() override { close(); }

  // Sends every byte, in pieces of at most 65536 bytes; each piece waits until
  // the socket has room, so a short message is handed over whole. A send that
  // makes no progress for the network time-out fails; a stop request ends one
  // that is blocked (winutil::ShutdownException). A send that fails in any
  // way ends the connection's sending side after the bytes already taken, and
  // every later send or receive raises that send's error.
  void send(const void* data, std::uint64_t count);
  // Fills `buffer` with exactly `count` bytes; each wait for data is bounded by
  // the network time-out of the options. A stop request ends the receive
  // within a second, however the peer times its bytes: a wait that begins
  // after it raises at once.
  std::uint32_t receive(void* buffer, std::uint64_t count);
  // The peer's numeric address; "" when it cannot be determined.
  std::string getPeerAddress() const;

  // Bounds the whole exchange from now on: every send and receive fails once
  // `length` has passed, however the peer trickles.
  void limitExchange(std::chrono::seconds length);
  void endExchangeLimit() { exchangeEnd.reset(); }

  // From another thread: ends every wait on the connection at once, and
  // from then on checkWanted() raises AbandonedException.
  void abandon();
  bool abandoned() const { return abandoned_.load(); }
  void checkWanted() const {
    if (abandoned()) throw AbandonedException();
  }

  // After a failed send, first takes and drops what the peer still sends
  // until it ends its side (at most as long as a send may wait and a few
  // seconds, and not past a stop request), so that the bytes already taken
  // reach it rather than a reset.
  void close() override;

 private:
  enum class Wait { ready, timedOut, exchangeOver };
  // Waits until the socket is ready for `events`, up to `limit` and the end
  // of the exchange; a stop request ends the wait.
  Wait waitFor(short events, std::chrono::milliseconds limit) const;
  // Raises the time-out of a wait that did not end ready: `what` is
  // "sending data to" or "receiving data from", `progress` the byte count.
  [[noreturn]] void raiseWaitFailure(Wait end, const char* what, std::int32_t timeout,
                                     const std::string& progress) const;
  void waitToSend(std::uint64_t sent, std::uint64_t total) const;
  void sendAll(const char* data, std::uint64_t count);
  std::exception_ptr sendError() const;
  void raiseIfSendFailed() const;
  void drainUntilPeerEnds();

  std::atomic<bool> abandoned_{false};
  std::optional<std::chrono::steady_clock::time_point> exchangeEnd;
  std::chrono::seconds exchangeLength{0};
  // The error of the first failed send; guarded: the keep-alive and pipeline
  // threads send on the connection too.
  mutable std::mutex failureMutex;
  std::exception_ptr sendFailure;
};

class TcpListener : public Socket {
 public:
  // The kernel caps the queue at its configured maximum, so that sessions
  // arriving together wait there instead of being dropped.
  static constexpr int backlog = std::numeric_limits<int>::max();

  TcpListener() = default;
  ~TcpListener() override;

  // Binds to `address` (network byte order: 0 for all, loopback for local only).
  void bind(std::uint32_t address, std::uint16_t port);
  // Puts the socket into the listening state; false when that failed. The
  // listener does not block: accept() takes only what is waiting.
  bool listen();
  // True when a connection is pending within `wait`.
  bool waitForConnection(std::chrono::milliseconds wait) const;
  // The next connection waiting, or none when none waits. Raises
  // SocketShortageException when descriptors or memory ran out. The
  // listener keeps two descriptors in reserve: it gives them up when the
  // process runs out, so that the connections it serves (and the log) can
  // still open a file, and accepts again only once it has them back.
  std::unique_ptr<TcpSocket> accept();

 private:
  int reserve[2] = {invalidDescriptor, invalidDescriptor};
};

}  // namespace Net
