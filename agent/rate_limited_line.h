// One kind of log line, written at most once a period. The first line of a
// period is written whole; the lines that follow it within the period are
// counted, and once the period has passed since the last line written, one
// summary line gives their count and the source of the latest, at the level
// of the most severe of them. Thread-safe; its lock is held for a few steps,
// never while a line is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class RateLimitedLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The summary of `count` lines, the latest from `source` reading `text`.
  using Summary = std::function<std::string(std::size_t count, const std::string& source, const std::string& text)>;
  static constexpr std::chrono::milliseconds period{1000};

  // A summary line and the level it is written at.
  struct Line {
    unsigned level;
    std::string text;
  };

  explicit RateLimitedLine(Summary summary, Clock clock = std::chrono::steady_clock::now)
      : summary(std::move(summary)), clock(std::move(clock)) {}

  // True when a line at `level` from `source` reading `text` is to be
  // written now; otherwise it is counted.
  bool admit(unsigned level, const std::string& source, const std::string& text);
  // The summary line of those counted once it is due, for the caller to
  // write; until then `wait` is cut to the time until it is due.
  std::optional<Line> due(std::chrono::milliseconds& wait);
  // The summary line of those counted, due or not.
  std::optional<Line> remaining();
  // Nothing is counted and the next line would be written whole: forgetting
  // the kind now loses nothing.
  bool idle();

 private:
  // The summary of those counted, written at `now`.
  Line take(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now);

  const Summary summary;
  const Clock clock;
  std::mutex mutex;
  std::size_t count = 0;
  unsigned level = 0;  // the most severe (lowest) of those counted
  std::string latestSource;
  std::string latestText;
  std::chrono::steady_clock::time_point lastLine = std::chrono::steady_clock::time_point::min();
};
