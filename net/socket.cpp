#include "net/socket.h"

#include "platform/error.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

namespace Net {

namespace {

constexpr std::uint64_t sendChunk = 65536;
constexpr std::int32_t defaultTimeoutSeconds = 160;

// errno in the socket error numbers the texts print.
platform::Code socketError(int e) {
  namespace err = platform::err;
  switch (e) {
    case EBADF:
    case ENOTSOCK: return err::WsaBadFile;
    case EINVAL: return err::WsaInvalid;
    case EMFILE:
    case ENFILE: return err::WsaTooManyFiles;
    case EADDRINUSE: return err::WsaAddrInUse;
    case ECONNABORTED: return err::WsaConnAborted;
    case ECONNRESET:
    case EPIPE: return err::WsaConnReset;
    case ENOTCONN: return err::WsaNotConnected;
    case ESHUTDOWN: return err::WsaShutdown;
    case ETIMEDOUT: return err::WsaTimedOut;
    case ECONNREFUSED: return err::WsaConnRefused;
    default: return platform::fromErrno(e);
  }
}

// Raises `message` with the suffix of the socket error in errno.
template <class Exception = SocketException>
[[noreturn]] void raiseSocketError(const std::string& message) {
  platform::setLastError(socketError(errno));
  throw Exception(winutil::lastErrorText(message));
}

// Out of descriptors or memory: nothing wrong with the connection itself.
bool shortOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

std::int32_t networkTimeoutSeconds() {
  const auto options = theAgentOptions;
  return options ? options->timeout : defaultTimeoutSeconds;
}

// How long a wait lasts between tests of the running flag.
constexpr std::chrono::milliseconds stopCheckInterval{1000};

// The longest a close waits for the peer to end its side after a failed send:
// time enough to read what was taken, and no hold on the connection thread
// for a peer that never ends.
constexpr std::chrono::milliseconds drainLimit{3000};

// Waits until `fd` is ready for `events`; false when `limit` passed first (a
// negative limit waits without end). A poll error counts as ready: the call
// that follows reports it. With `stoppable`, a cleared running flag ends the
// wait within a second with the shutdown check's exception. A wait for the
// peer's bytes tests the flag before it begins too, so that a peer that keeps
// sending cannot hold a stop; a wait to send tests it only once nothing
// moved, so that a reading peer still gets what it is owed (the closing error
// among it).
bool waitReady(int fd, short events, std::chrono::milliseconds limit, bool stoppable) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stoppable && (events & POLLIN)) checkShutdown();
    std::int64_t wait = stoppable ? stopCheckInterval.count() : -1;
    if (limit.count() >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = std::clamp<std::int64_t>(left.count(), 0, stoppable ? wait : INT_MAX);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (stoppable) checkShutdown();
    if (n == 0 && limit.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}


void releaseReserve(int (&reserve)[2]) {
  for (int& fd : reserve) {
    if (fd != Socket::invalidDescriptor) ::close(fd);
    fd = Socket::invalidDescriptor;
  }
}

bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The send limit set on the socket itself (SO_SNDTIMEO), when it has one.
std::optional<std::chrono::milliseconds> ownSendLimit(int fd) {
  timeval limit{};
  socklen_t length = sizeof limit;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0 ||
      (limit.tv_sec == 0 && limit.tv_usec == 0))
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(limit.tv_sec) * 1000 + limit.tv_usec / 1000);
}

}  // namespace

Socket::Socket() : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (descriptor == invalidDescriptor) raiseSocketError("failed to create new socket");
}

Socket::Socket(int descriptor) : descriptor(descriptor) {}

Socket::~Socket() { close(); }

void Socket::close() {
  if (!closed && descriptor != invalidDescriptor) ::close(descriptor);
  closed = true;
}

TcpSocket::TcpSocket(int descriptor) : Socket(descriptor) {
  if (descriptor == invalidDescriptor) {
    errno = EBADF;
    raiseSocketError("new socket file descriptor invalid");
  }
  // Every message is handed over whole, so a short tail (the end of a block
  // batch) must not wait for the peer's delayed acknowledgement.
  const int noDelay = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void TcpSocket::limitExchange(std::chrono::seconds length) {
  exchangeLength = length;
  exchangeEnd = std::chrono::steady_clock::now() + length;
}

void TcpSocket::abandon() {
  abandoned_ = true;
  ::shutdown(descriptor, SHUT_RDWR);
}

TcpSocket::Wait TcpSocket::waitFor(short events, std::chrono::milliseconds limit) const {
  Wait end = Wait::timedOut;
  if (exchangeEnd) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*exchangeEnd - std::chrono::steady_clock::now());
    if (left <= limit) {
      limit = std::max(left, std::chrono::milliseconds(0));
      end = Wait::exchangeOver;
    }
  }
  return waitReady(descriptor, events, limit, true) ? Wait::ready : end;
}

void TcpSocket::raiseWaitFailure(Wait end, const char* what, std::int32_t timeout,
                                 const std::string& progress) const {
  const std::string head = std::string("Timed out while ") + what + " remote host";
  if (end == Wait::timedOut)
    throw SocketException(head + " after (" + std::to_string(timeout) + ") seconds." + progress);
  throw SocketException(head + ": the exchange took longer than (" + std::to_string(exchangeLength.count()) +
                        ") seconds." + progress);
}

void TcpSocket::waitToSend(std::uint64_t sent, std::uint64_t total) const {
  if (readyNow(descriptor, POLLOUT)) return;
  // A peer that stops reading holds the send only up to the socket's own
  // limit or else the network time-out, and never past a stop request.
  if (const auto limit = ownSendLimit(descriptor)) {
    if (waitReady(descriptor, POLLOUT, *limit, true)) return;
    errno = EAGAIN;
    raiseSocketError("Failed to send data to remote host");
  }
  const std::int32_t timeout = networkTimeoutSeconds();
  const Wait end = waitFor(POLLOUT, std::chrono::seconds(timeout));
  if (end == Wait::ready) return;
  raiseWaitFailure(end, "sending data to", timeout,
                   " (Sent  " + std::to_string(sent) + "/" + std::to_string(total) + ")");
}

void TcpSocket::sendAll(const char* p, std::uint64_t count) {
  const std::uint64_t total = count;
  while (count > 0) {
    waitToSend(total - count, total);
    const ssize_t n = ::send(descriptor, p, std::min(count, sendChunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      raiseSocketError("Failed to send data to remote host");
    }
    p += n;
    count -= static_cast<std::uint64_t>(n);
  }
}

void TcpSocket::send(const void* data, std::uint64_t count) {
  raiseIfSendFailed();
  try {
    sendAll(static_cast<const char*>(data), count);
  } catch (...) {
    // Whatever follows would land after a hole or half a message: the peer
    // gets what was taken and then the end of the stream.
    {
      const std::lock_guard<std::mutex> lock(failureMutex);
      if (!sendFailure) sendFailure = std::current_exception();
    }
    ::shutdown(descriptor, SHUT_WR);
    throw;
  }
}

std::exception_ptr TcpSocket::sendError() const {
  const std::lock_guard<std::mutex> lock(failureMutex);
  return sendFailure;
}

void TcpSocket::raiseIfSendFailed() const {
  if (const std::exception_ptr failure = sendError()) std::rethrow_exception(failure);
}

std::uint32_t TcpSocket::receive(void* buffer, std::uint64_t count) {
  raiseIfSendFailed();
  auto* p = static_cast<char*>(buffer);
  std::uint64_t got = 0;
  while (got < count) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t timeout = networkTimeoutSeconds();
    const Wait end = waitFor(POLLIN, std::chrono::seconds(timeout));
    if (end != Wait::ready)
      raiseWaitFailure(end, "receiving data from", timeout,
                       " (Received  " + std::to_string(got) + "/" + std::to_string(count) + ")");
    const ssize_t n = ::recv(descriptor, p + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseSocketError("Failed to receive data from remote host");
    }
    if (n == 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(elapsed.count()) / 1000);
      throw SocketException(
          "Remote host unexpectedly closed connection after trying to read for (" +
          std::string(seconds) + ") seconds");
    }
    got += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::uint32_t>(count);
}

void TcpSocket::close() {
  if (!closed && sendError()) drainUntilPeerEnds();
  Socket::close();
}

void TcpSocket::drainUntilPeerEnds() {
  // Closing with unread bytes, or reading more after the close, would reset
  // the connection and drop what the peer has not read yet.
  const auto limit = std::min<std::chrono::milliseconds>(
      ownSendLimit(descriptor).value_or(std::chrono::seconds(networkTimeoutSeconds())), drainLimit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char discard[4096];
  try {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitReady(descriptor, POLLIN, left, true)) return;
      const ssize_t n = ::recv(descriptor, discard, sizeof discard, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  } catch (const winutil::ShutdownException&) {
    // A stop closes at once.
  }
}

std::string TcpSocket::getPeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char host[1025] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return "";
  return host;
}

void TcpListener::bind(std::uint32_t address, std::uint16_t port) {
  const int reuse = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw SocketException("Failed to bind to port (" + std::to_string(port) +
                          "). Is the service already running?");
}

bool TcpListener::listen() {
  if (::listen(descriptor, backlog) != 0) return false;
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags != -1 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool TcpListener::waitForConnection(std::chrono::milliseconds wait) const {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX))) > 0;
}

TcpListener::~TcpListener() { releaseReserve(reserve); }

std::unique_ptr<TcpSocket> TcpListener::accept() {
  if (reserve[0] == invalidDescriptor && ::pipe2(reserve, O_CLOEXEC) != 0)
    raiseSocketError<SocketShortageException>("failed to accept new connection");
  const int fd = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd == invalidDescriptor) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
    if (shortOfResources(errno)) {
      const int e = errno;
      releaseReserve(reserve);
      errno = e;
      raiseSocketError<SocketShortageException>("failed to accept new connection");
    }
    raiseSocketError("failed to accept new connection");
  }
  return std::make_unique<TcpSocket>(fd);
}

}  // namespace Net
