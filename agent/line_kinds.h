// Kinds of log lines made as their lines come, each a RateLimitedLine named
// by a key, all summed up alike. At most `limit` of them are kept, in the
// order they came: when a new key finds that many, the idle ones are
// forgotten, and while none is, the new keys share one kind. Thread-safe.
#pragma once

#include "agent/rate_limited_line.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class LineKinds {
 public:
  using Take = std::function<std::optional<RateLimitedLine::Line>(RateLimitedLine&)>;

  LineKinds(std::size_t limit, const RateLimitedLine::Summary& summary, const RateLimitedLine::Clock& clock)
      : limit(limit), summary(summary), clock(clock), shared(summary, clock) {}

  // RateLimitedLine::admit of the kind of `key`.
  bool admit(const std::string& key, unsigned level, const std::string& source, const std::string& text);
  // Appends to `lines` the summary lines that `take` gives of each kind, the
  // shared one last.
  void collect(const Take& take, std::vector<RateLimitedLine::Line>& lines);

 private:
  // The kind of `key`: null when there is no room for it.
  RateLimitedLine* find(const std::string& key);

  const std::size_t limit;
  const RateLimitedLine::Summary summary;
  const RateLimitedLine::Clock clock;
  std::mutex mutex;  // taken before the lock of any of the kinds
  std::vector<std::pair<std::string, std::unique_ptr<RateLimitedLine>>> kinds;  // in the order they came
  std::unordered_map<std::string, RateLimitedLine*> byKey;
  RateLimitedLine shared;
};
