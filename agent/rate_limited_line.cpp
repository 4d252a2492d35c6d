/*
 * Limits each kind of line to one write a period. LinePeriod holds the time of the last line
 * written. RateLimitedLine counts the lines it admits within a period, and hands out one summary
 * of them once the period has passed. take() resets the count and builds the summary text after
 * letting go of the lock.
 */
#include "agent/rate_limited_line.h"

#include <algorithm>

bool LinePeriod::whole(TimePoint now) {
  // last starts at the clock's minimum, so the very first line of a kind is always written whole.
  if (!over(now)) return false;
  last = now;
  return true;
}

bool LinePeriod::due(TimePoint now, std::chrono::milliseconds& wait) const {
  const auto dueAt = last + length;
  if (now >= dueAt) return true;
  // Rounding up keeps the caller from waking a fraction early and finding nothing due; 300.4 ms
  // left becomes 301 ms.
  wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(dueAt - now));
  return false;
}

bool RateLimitedLine::admit(unsigned lineLevel, const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  // While anything is counted, every line is counted, even once the period has passed, until a
  // summary is taken.
  if (count == 0 && period.whole(clock())) return true;
  // A lower level is more severe, so min keeps the worst level counted.
  level = count == 0 ? lineLevel : std::min(level, lineLevel);
  ++count;
  latestSource = source;
  latestText = text;
  return false;
}

std::optional<RateLimitedLine::Line> RateLimitedLine::due(std::chrono::milliseconds& wait) {
  std::unique_lock<std::mutex> lock(mutex);
  if (count == 0) return std::nullopt;
  const auto now = clock();
  if (!period.due(now, wait)) return std::nullopt;
  return take(lock, now);
}

std::optional<RateLimitedLine::Line> RateLimitedLine::remaining() {
  std::unique_lock<std::mutex> lock(mutex);
  if (count == 0) return std::nullopt;
  return take(lock, clock());
}

bool RateLimitedLine::idle() {
  std::lock_guard<std::mutex> lock(mutex);
  return count == 0 && period.over(clock());
}

RateLimitedLine::Line RateLimitedLine::take(std::unique_lock<std::mutex>& lock,
                                            std::chrono::steady_clock::time_point now) {
  const std::size_t counted = count;
  const unsigned countedLevel = level;
  std::string source;
  std::string text;
  source.swap(latestSource);
  text.swap(latestText);
  count = 0;
  // The summary counts as the last line written, so the next whole line waits a full period after
  // it.
  period.written(now);
  lock.unlock();
  return {countedLevel, summary(counted, source, text)};
}
