/*
 * Routes each line to the rate limiter of its key, or to the shared one when the table is full. It
 * gathers summary lines from all of them under one mutex.
 */
#include "agent/line_kinds.h"

// The line is admitted under the lock, so that no kind is forgotten between
// its lookup and its count.
bool LineKinds::admit(const std::string& key, unsigned level, const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  RateLimitedLine* kind = find(key);
  return (kind ? *kind : shared).admit(level, source, text);
}

void LineKinds::collect(const Take& take, std::vector<RateLimitedLine::Line>& lines) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& kind : kinds)
    if (auto line = take(*kind.second)) lines.push_back(std::move(*line));
  if (auto line = take(shared)) lines.push_back(std::move(*line));
}

RateLimitedLine* LineKinds::find(const std::string& key) {
  const auto found = byKey.find(key);
  if (found != byKey.end()) return found->second;
  // At the limit, every idle kind is dropped from both the list and the index; if none was idle,
  // the key gets null.
  if (kinds.size() >= limit) {
    for (auto kind = kinds.begin(); kind != kinds.end();) {
      if (!kind->second->idle()) {
        ++kind;
        continue;
      }
      byKey.erase(kind->first);
      kind = kinds.erase(kind);
    }
    if (kinds.size() >= limit) return nullptr;
  }
  kinds.emplace_back(key, std::make_unique<RateLimitedLine>(summary, clock));
  // byKey points at the object the unique_ptr owns, so it stays valid when the vector grows.
  byKey.emplace(key, kinds.back().second.get());
  return kinds.back().second.get();
}
