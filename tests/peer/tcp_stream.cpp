/*
 * A TCP client with a time-out on every wait. The constructor resolves the host and tries each
 * address with a non-blocking connect bounded by the time-out. send writes without blocking and
 * polls when the socket is full. receive serves reads from a 256 KiB buffer that receiveSome
 * refills. lastSent_ holds the steady-clock tick count of the last send that moved bytes, starting
 * from construction.
 */
#include "peer/tcp_stream.h"

#include "peer/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peer {

namespace {

std::string systemText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// 1 when ready, 0 on time-out, -1 with errno set on failure.
int pollFor(int fd, short events, std::chrono::milliseconds timeout) {
    // Retrying after EINTR restarts the full time-out, so the total wait can exceed it.
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Connects one socket without blocking past the time-out; -1 with errno set
// on failure.
int connectOne(const addrinfo* a, std::chrono::milliseconds timeout) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) return -1;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        // Only EINPROGRESS waits; any other connect error fails at once.
        if (error == EINPROGRESS) {
            int ready = pollFor(fd, POLLOUT, timeout);
            if (ready <= 0) {
                error = ready == 0 ? ETIMEDOUT : errno;
            } else {
                socklen_t length = sizeof error;
                // Writability ends the wait either way; SO_ERROR tells whether the connection was
                // made.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        // errno is set again after close, because close may change it.
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

TcpStream::TcpStream(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout), lastSent_(std::chrono::steady_clock::now().time_since_epoch().count()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw Error("cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    std::string failure = "no address for " + host;
    // The loop runs while fd_ is negative, so it stops at the first address that connects; failure
    // keeps the last address's error.
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        fd_ = connectOne(a, timeout_);
        if (fd_ < 0) {
            const bool refused = errno == ECONNREFUSED;
            failure = systemText("cannot connect to " + host + ":" + std::to_string(port));
            if (refused) failure += " (check that the agent runs there and listens on port " + std::to_string(port) + ")";
        }
    }
    if (fd_ < 0) throw Error(failure);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // TCP_NODELAY turns off Nagle's algorithm, so small requests go out at once.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpStream::send(const void* data, std::size_t count) {
    auto p = static_cast<const char*>(data);
    while (count > 0) {
        // MSG_DONTWAIT keeps each call non-blocking so that poll bounds the wait; MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = ::send(fd_, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // An agent or a network that takes nothing is waited for
                // as long as silence is.
                const int ready = pollFor(fd_, POLLOUT, timeout_);
                if (ready < 0) throw Error(systemText("poll failed"));
                if (ready == 0)
                    throw TimeoutError("the agent took no bytes within " + std::to_string(timeout_.count()) + " ms");
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) throw ConnectionClosed(systemText("send failed"));
            throw Error(systemText("send failed"));
        }
        // Recorded after each partial write, so lastSent_ tracks progress and not only completion.
        lastSent_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

std::size_t TcpStream::unacknowledged() const {
    int queued = 0;
    // SIOCOUTQ counts bytes in the send queue that the peer has not acknowledged; an ioctl failure
    // reads as 0.
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<std::size_t>(queued);
}

void TcpStream::waitReadable() {
    int ready = pollFor(fd_, POLLIN, timeout_);
    if (ready < 0) throw Error(systemText("poll failed"));
    if (ready == 0)
        throw TimeoutError("nothing received from the agent within " + std::to_string(timeout_.count()) + " ms");
}

std::size_t TcpStream::receiveSome(char* data, std::size_t count, std::size_t got, std::size_t wanted) {
    for (;;) {
        // A poll comes before each recv, so no single read waits past the time-out.
        waitReadable();
        ssize_t n = ::recv(fd_, data, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) throw ConnectionClosed(systemText("connection reset by the agent"));
            throw Error(systemText("receive failed"));
        }
        // A zero-byte read means the peer closed; got and wanted go into the message.
        if (n == 0)
            throw ConnectionClosed("the agent closed the connection (" + std::to_string(got) + " of " +
                                   std::to_string(wanted) + " bytes received)");
        return static_cast<std::size_t>(n);
    }
}

void TcpStream::receive(void* data, std::size_t count) {
    constexpr std::size_t kBufferSize = 256 * 1024;
    auto p = static_cast<char*>(data);
    // The loop below runs only once the buffer is drained, so neither the direct path nor the
    // refill path skips buffered bytes.
    std::size_t got = std::min(count, bufferEnd_ - bufferStart_);
    std::memcpy(p, buffer_.data() + bufferStart_, got);
    bufferStart_ += got;
    while (got < count) {
        const std::size_t left = count - got;
        // A large remainder goes straight into the caller's memory, skipping a copy.
        if (left >= kBufferSize) {
            got += receiveSome(p + got, left, got, count);
            continue;
        }
        if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
        bufferStart_ = bufferEnd_ = 0;
        // One recv refills the buffer, and what the caller does not need stays for the next call.
        // For example, with 6 bytes wanted and 100 received, take is 6, bufferStart_ is 6 and
        // bufferEnd_ is 100.
        bufferEnd_ = receiveSome(buffer_.data(), kBufferSize, got, count);
        const std::size_t take = std::min(left, bufferEnd_);
        std::memcpy(p + got, buffer_.data(), take);
        bufferStart_ = take;
        got += take;
    }
}

bool TcpStream::readable(std::chrono::milliseconds wait) {
    // Buffered bytes count as readable without polling the socket.
    if (bufferStart_ < bufferEnd_) return true;
    const int ready = pollFor(fd_, POLLIN, wait);
    if (ready < 0) throw Error(systemText("poll failed"));
    return ready > 0;
}

// Half-closes the connection: the agent sees end of stream, and its replies can still be read.
void TcpStream::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

void TcpStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace peer
