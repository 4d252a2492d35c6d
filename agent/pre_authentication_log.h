// The log lines of connections whose server has not proved its key yet.
// However many such connections come, each kind of their lines reaches
// standard output, the event log and the log file at most once a second
// (RateLimitedLine): the first of a second whole, the rest counted into one
// WARN line with the count and the latest source. The connection's own
// NetLogger still gets every line. The connections that gave their places
// to newcomers are counted the same way. Shared by all connection threads.
#pragma once

#include "agent/rate_limited_line.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class PreAuthenticationLog {
 public:
  using Clock = RateLimitedLine::Clock;
  // Lines that fit no named kind each make a kind of their own, keyed by
  // their level and text without digits; beyond this many they share one.
  static constexpr std::size_t otherKinds = 64;

  explicit PreAuthenticationLog(Clock clock = std::chrono::steady_clock::now);
  static PreAuthenticationLog& instance();

  // Whether a line of a connection from `source` is written now; otherwise
  // it is counted.
  bool admit(unsigned level, const std::string& text, const std::string& source);
  // A connection from `source` waiting to authenticate gave its place to a
  // newcomer: logged at once when no such line was written within a second.
  void gaveWay(const std::string& source);
  // Writes the summary lines that are due; returns how long until the next
  // one is, `limit` at most.
  std::chrono::milliseconds flush(std::chrono::milliseconds limit);
  // Writes every summary line still to come, due or not: at the stop.
  void flushAll();

  // While it lives, the lines of the calling thread, a connection from
  // `source`, go through `log`, until the thread's server has proved its key.
  class Mark {
   public:
    Mark(PreAuthenticationLog& log, const std::string& source);
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { proven(); }
  };
  // The calling thread's server has proved its key: from now on its lines
  // are written as they come.
  static void proven();

 private:
  RateLimitedLine& kindOf(unsigned level, const std::string& text, const std::string& source);
  // Writes at WARN the summary lines that `take` gives of each kind.
  void write(const std::function<std::optional<std::string>(RateLimitedLine&)>& take);

  const Clock clock;
  RateLimitedLine closed;
  RateLimitedLine timedOut;
  RateLimitedLine failed;
  RateLimitedLine keyRefused;
  RateLimitedLine addressRefused;
  RateLimitedLine givenWay;
  RateLimitedLine overflow;
  std::mutex othersMutex;
  std::vector<std::unique_ptr<RateLimitedLine>> others;  // in the order they came
  std::unordered_map<std::string, RateLimitedLine*> otherKeys;
};
