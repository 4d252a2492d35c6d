// Hostile clients of the end-to-end tests: connections from chosen loopback
// source addresses that hold the agent's places, turn them over, or flood it
// with first messages, none of them ever proving a key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The agent's places for connections whose server has not proved its key:
// for addresses that are not proven, and for proven ones.
constexpr int kPendingCap = 64;
constexpr int kProvenCap = 512;

// The source addresses 127.0.0.`first` to 127.0.0.`last`.
std::vector<std::string> sourcesFrom(int first, int last);

// Silent connections to the agent from the given source addresses, opened in
// turn. The agent greets a connection once it has a place; with `reopen`,
// each connection closed is opened again at once; with `closeAfter`, each is
// closed that long after its greeting.
class Crowd {
 public:
  Crowd(std::uint16_t port, const std::vector<std::string>& sources, int size, bool reopen,
        std::optional<std::chrono::milliseconds> closeAfter = std::nullopt);
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd();
  // Greeted and still open.
  int held() const { return held_; }
  // Closed by the agent, greeted or not.
  int closed() const { return closed_; }

 private:
  struct Member {
    int fd;
    std::string source;
    std::optional<std::chrono::steady_clock::time_point> greeted;
  };

  void end(Member& m, bool byAgent);
  void watch();

  const std::uint16_t port_;
  const bool reopen_;
  const std::optional<std::chrono::milliseconds> closeAfter_;
  std::vector<Member> members_;
  std::atomic<int> held_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What each connection of a flood sends once connected, and when it closes.
enum class FirstMessage {
  Silent,             // nothing; held until the agent closes it
  Greeting,           // PROT_VERSION with the server's version and PROT_SERVER_PARAMETER 0,
                      // the first 16 bytes of the handshake; held until the agent closes it
  GreetingThenClose,  // the greeting; closed as soon as the agent's first bytes arrive
  GreetingThenKey,    // the greeting and a public key nobody allowed; held until the agent closes it
  WrongCode,          // another code than PROT_VERSION and four bytes; held until the agent closes it
};

// "Silent", "Greeting", ...
std::string nameOf(FirstMessage message);
// The bytes a connection of `message` sends once connected.
std::string bytesOf(FirstMessage message);

// One connection from `source` that sends the allowed public key `publicPem`
// and then a response to the agent's challenge that is no key wrapped for
// the agent. True when the agent closed it within `limit`.
bool refusedProof(std::uint16_t port, const std::string& source, const std::string& publicPem,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// New connections, `perSecond` of them, from the given addresses in turn,
// none reopened, each sending `message`.
class Flood {
 public:
  Flood(std::uint16_t port, std::vector<std::string> sources, int perSecond,
        FirstMessage message = FirstMessage::Silent);
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood();
  int opened() const { return opened_; }

 private:
  void run();
  // Reads what the agent sent on every open connection and closes those
  // that are done with.
  void sweep();

  const std::uint16_t port_;
  const std::vector<std::string> sources_;
  const std::chrono::microseconds period_;
  const FirstMessage message_;
  const std::string bytes_;
  std::vector<int> open_;
  std::atomic<int> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace e2e
