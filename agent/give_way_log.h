// The connections waiting to authenticate that gave their places to
// newcomers, logged at WARN at most once a period: how many since the last
// line, and the source of the latest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

class GiveWayLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds period{1000};

  explicit GiveWayLog(Clock clock = std::chrono::steady_clock::now) : clock(std::move(clock)) {}

  // A connection from `source` gave its place; logged at once when no line
  // was written within the period.
  void gaveWay(const std::string& source);
  // Logs those counted when their line is due; returns how long until the
  // next one is, `limit` at most.
  std::chrono::milliseconds flush(std::chrono::milliseconds limit);

 private:
  void write(std::chrono::steady_clock::time_point now);

  const Clock clock;
  std::size_t count = 0;
  std::string latest;
  std::chrono::steady_clock::time_point lastLine = std::chrono::steady_clock::time_point::min();
};
