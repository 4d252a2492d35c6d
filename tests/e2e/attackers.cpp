/*
 * Opens connections to the agent from chosen 127.0.0.x source addresses and watches how the agent
 * treats them. Crowd keeps a fixed set of sockets and polls them on one background thread. It
 * counts a connection as held from the first bytes the agent sends until it closes, and can reopen
 * closed connections or close each one a set time after its greeting. Flood opens new connections
 * at a steady rate, sends each the bytes that bytesOf gives for its FirstMessage, and sweeps the
 * open ones without blocking to close those that are done. Each class starts its thread in the
 * constructor and stops and joins it in the destructor before closing its sockets.
 */
#include "attackers.h"

#include "e2e_support.h"

#include "peer/bytes.h"
#include "peer/codes.h"
#include "peer/server_keys.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace e2e {

namespace {

const peer::Bytes& greeting() {
  // Built once on first use. The four u32 fields make the same 16 bytes for every greeting, and
  // GreetingThenKey reuses them.
  static const peer::Bytes bytes = peer::Writer()
                                       .u32(peer::PROT_VERSION)
                                       .u32(peer::kProtocolVersion)
                                       .u32(peer::PROT_SERVER_PARAMETER)
                                       .u32(0)
                                       .bytes();
  return bytes;
}

}  // namespace

std::string bytesOf(FirstMessage message) {
  switch (message) {
    case FirstMessage::Silent:
      return {};
    case FirstMessage::Greeting:
    case FirstMessage::GreetingThenClose:
      return greeting();
    case FirstMessage::GreetingThenKey: {
      // One key pair is generated once per process and reused for every connection. No allow entry
      // is ever written for it.
      static const peer::ServerKeys unknown = peer::ServerKeys::generate();
      return greeting() + peer::Writer().u32(peer::PROT_PUBLIC_KEY).str(unknown.publicPem()).bytes();
    }
    case FirstMessage::WrongCode:
      return peer::Writer().u32(peer::PROT_SERVER_PARAMETER).u32(peer::kProtocolVersion).bytes();
  }
  // Reached only for a value outside the enum's listed cases.
  return {};
}

bool refusedProof(std::uint16_t port, const std::string& source, const std::string& publicPem,
                  std::chrono::milliseconds limit) {
  const int fd = connectFrom(source, port, limit);
  if (fd < 0) return false;
  // Everything goes out in one send without waiting for the agent's challenge: the greeting, the
  // allowed key, PROT_AUTH_PROCEED, then a 128-byte response of 'x' that is not a key wrapped for
  // the agent.
  const std::string bytes = greeting() + peer::Writer()
                                             .u32(peer::PROT_PUBLIC_KEY)
                                             .str(publicPem)
                                             .u32(peer::PROT_AUTH_PROCEED)
                                             .u32(peer::PROT_AUTH_RESPONSE)
                                             .str(std::string(128, 'x'))
                                             .bytes();
  // MSG_NOSIGNAL keeps a send into a connection the agent already closed from raising SIGPIPE. A
  // short or failed send skips the loop, so the function returns false.
  const bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  const auto end = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  // Whatever the agent sends is read and dropped until recv returns 0 or an error, which counts as
  // the close. Each poll waits only for the time left before end, so the whole wait never goes
  // past limit.
  while (sent && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char answer[4096];
    closed = ::recv(fd, answer, sizeof answer, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

std::vector<std::string> sourcesFrom(int first, int last) {
  std::vector<std::string> sources;
  for (int i = first; i <= last; ++i) sources.push_back("127.0.0." + std::to_string(i));
  return sources;
}

// Sources are assigned in turn: with 3 sources and a size of 7, members 0, 3 and 6 use the first
// one. A failed connect leaves fd at -1, and watch retries it only when reopen_ is set.
Crowd::Crowd(std::uint16_t port, const std::vector<std::string>& sources, int size, bool reopen,
             std::optional<std::chrono::milliseconds> closeAfter)
    : port_(port), reopen_(reopen), closeAfter_(closeAfter) {
  for (int i = 0; i < size; ++i) {
    const std::string& source = sources[static_cast<std::size_t>(i) % sources.size()];
    members_.push_back({connectFrom(source, port_), source, std::nullopt});
  }
  // The thread starts only after members_ is filled. Until the destructor joins it, only this
  // thread touches the members.
  thread_ = std::thread([this] { watch(); });
}

Crowd::~Crowd() {
  // The thread is stopped and joined before any socket is closed, so it never polls or reads a
  // descriptor that was closed under it.
  stop_ = true;
  thread_.join();
  for (const Member& m : members_)
    if (m.fd >= 0) ::close(m.fd);
}

// held_ drops only for a member that had been greeted. closed_ counts only the closes the agent
// made, not those made by closeAfter. Resetting greeted lets a reopened socket be greeted and
// counted again.
void Crowd::end(Member& m, bool byAgent) {
  ::close(m.fd);
  m.fd = -1;
  if (m.greeted) --held_;
  if (byAgent) ++closed_;
  m.greeted.reset();
}

void Crowd::watch() {
  std::vector<pollfd> ready;
  while (!stop_) {
    ready.clear();
    const auto now = std::chrono::steady_clock::now();
    for (Member& m : members_) {
      // A member whose closeAfter has run out since its greeting is closed here and, with reopen_,
      // reopened in the same round.
      if (m.fd >= 0 && m.greeted && closeAfter_ && now - *m.greeted >= *closeAfter_) end(m, false);
      if (m.fd < 0 && reopen_) m.fd = connectFrom(m.source, port_);
      // Every member gets an entry, even one with fd -1, which poll ignores. This keeps ready[i]
      // matched to members_[i] in the loop below.
      ready.push_back({m.fd, POLLIN, 0});
    }
    // The 20 ms time-out makes the loop check stop_ and closeAfter again even when nothing
    // arrives.
    if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      Member& m = members_[i];
      if (m.fd < 0 || ready[i].revents == 0) continue;
      char bytes[512];
      // Any bytes count, and only the first arrival marks the greeting. EAGAIN means nothing to
      // read yet. Zero or any other error is taken as the agent's close.
      const ssize_t n = ::recv(m.fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        if (!m.greeted) {
          ++held_;
          m.greeted = std::chrono::steady_clock::now();
        }
      } else if (n == 0 || errno != EAGAIN) {
        end(m, true);
      }
    }
  }
}

std::string nameOf(FirstMessage message) {
  switch (message) {
    case FirstMessage::Silent:
      return "Silent";
    case FirstMessage::Greeting:
      return "Greeting";
    case FirstMessage::GreetingThenClose:
      return "GreetingThenClose";
    case FirstMessage::GreetingThenKey:
      return "GreetingThenKey";
    case FirstMessage::WrongCode:
      return "WrongCode";
  }
  return "?";
}

// The period comes from the rate: 200 per second gives 1000000 / 200 = 5000 µs between
// connections.
Flood::Flood(std::uint16_t port, std::vector<std::string> sources, int perSecond, FirstMessage message)
    : port_(port),
      sources_(std::move(sources)),
      period_(std::chrono::microseconds(1000000 / perSecond)),
      message_(message),
      bytes_(bytesOf(message)) {
  // Started last, once every member above is initialised.
  thread_ = std::thread([this] { run(); });
}

Flood::~Flood() {
  stop_ = true;
  thread_.join();
  // Only the descriptors still in open_ are closed here, because sweep has already closed the
  // rest.
  for (const int fd : open_) ::close(fd);
}

void Flood::run() {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; !stop_; ++i) {
    // Sources are taken in turn by the connection count, so with 4 sources the fifth connection
    // uses the first source again.
    const int fd = connectFrom(sources_[i % sources_.size()], port_);
    if (fd >= 0) {
      ++opened_;
      open_.push_back(fd);
      // A send that fails has met the agent's close, which the sweep finds.
      if (!bytes_.empty()) (void)::send(fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    sweep();
    // After connection i the loop sleeps until start plus i + 1 periods, not for one period. At
    // 200 per second, connection 10 therefore opens near 50 ms after start, however long the
    // earlier connects and sweeps took.
    std::this_thread::sleep_until(start + period_ * (i + 1));
  }
}

void Flood::sweep() {
  std::vector<pollfd> ready;
  for (const int fd : open_) ready.push_back({fd, POLLIN, 0});
  // A zero time-out makes the sweep never wait. When nothing is readable, open_ is left as it is.
  if (::poll(ready.data(), ready.size(), 0) <= 0) return;
  std::vector<int> still;
  for (const pollfd& p : ready) {
    bool done = false;
    if (p.revents != 0) {
      char bytes[512];
      const ssize_t n = ::recv(p.fd, bytes, sizeof bytes, MSG_DONTWAIT);
      // GreetingThenClose closes on any event. The other messages close only on end of stream or a
      // real error, so a connection that merely received data stays open.
      done = message_ == FirstMessage::GreetingThenClose || n == 0 || (n < 0 && errno != EAGAIN);
    }
    if (done)
      ::close(p.fd);
    else
      still.push_back(p.fd);
  }
  // The descriptors still open are gathered in order into still, so open_ holds exactly those
  // after the sweep.
  open_ = std::move(still);
}

}  // namespace e2e
