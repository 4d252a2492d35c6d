#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// When the lines of a kind are written: the first of a period whole while
// nothing is counted, and a summary of those counted once the period has
// passed since the last line written. Guarded by its owner's lock.
class LinePeriod {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds length{1000};

  // Whether a line at `now`, with nothing counted, is written whole; it then
  // is the last line written.
  bool whole(TimePoint now);
  // Whether a summary is due at `now`; until it is, `wait` is cut to the
  // time until it is due.
  bool due(TimePoint now, std::chrono::milliseconds& wait) const;
  // Whether the next line, with nothing counted, would be written whole.
  bool over(TimePoint now) const { return now >= last + length; }
  void written(TimePoint now) { last = now; }

 private:
  TimePoint last = TimePoint::min();
};

// One kind of log line, written at most once a period. The first line of a
// period is written whole; the lines that follow it within the period are
// counted, and once the period has passed since the last line written, one
// summary line gives their count and the source of the latest, at the level
// of the most severe of them. Thread-safe; its lock is held for a few steps,
// never while a line is written.
class RateLimitedLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The summary of `count` lines, the latest from `source` reading `text`.
  using Summary = std::function<std::string(std::size_t count, const std::string& source, const std::string& text)>;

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
  LinePeriod period;
};
