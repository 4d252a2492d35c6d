#include "agent/rate_limited_line.h"

#include <algorithm>

bool RateLimitedLine::admit(const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = clock();
  if (count == 0 && now >= lastLine + period) {
    lastLine = now;
    return true;
  }
  ++count;
  latestSource = source;
  latestText = text;
  return false;
}

std::optional<std::string> RateLimitedLine::due(std::chrono::milliseconds& wait) {
  std::size_t counted;
  std::string source;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0) return std::nullopt;
    const auto now = clock();
    const auto dueAt = lastLine + period;
    if (now < dueAt) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(dueAt - now));
      return std::nullopt;
    }
    counted = count;
    source.swap(latestSource);
    text.swap(latestText);
    count = 0;
    lastLine = now;
  }
  return summary(counted, source, text);
}
