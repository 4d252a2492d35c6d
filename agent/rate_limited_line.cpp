#include "agent/rate_limited_line.h"

#include <algorithm>

bool RateLimitedLine::admit(unsigned lineLevel, const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = clock();
  if (count == 0 && now >= lastLine + period) {
    lastLine = now;
    return true;
  }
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
  const auto dueAt = lastLine + period;
  if (now < dueAt) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(dueAt - now));
    return std::nullopt;
  }
  return take(lock, now);
}

std::optional<RateLimitedLine::Line> RateLimitedLine::remaining() {
  std::unique_lock<std::mutex> lock(mutex);
  if (count == 0) return std::nullopt;
  return take(lock, clock());
}

bool RateLimitedLine::idle() {
  std::lock_guard<std::mutex> lock(mutex);
  return count == 0 && clock() >= lastLine + period;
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
  lastLine = now;
  lock.unlock();
  return {countedLevel, summary(counted, source, text)};
}
