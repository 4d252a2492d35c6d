// The ERROR lines of connections whose server sent an allowed public key and
// has not proved it, of every allow file and address together: the first of
// a period written whole, and once a period has passed since the last line
// written, one summary that names the next addresses in turn, each with the
// allow file whose key it sent and its count since it was last named. An
// address with its allow file waits behind at most `kept` others, `perLine`
// of them named in each summary; the lines of those beyond are counted, and
// the summary says how many. Thread-safe; its lock is held for a few steps,
// never while a line is written.
#pragma once

#include "agent/rate_limited_line.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class RefusedProofs {
 public:
  static constexpr std::size_t kept = 1000;
  static constexpr std::size_t perLine = 25;

  explicit RefusedProofs(RateLimitedLine::Clock clock) : clock(std::move(clock)) {}

  // True when the line reading `text` of a connection from `source` whose
  // server sent the key of `allowFile` is to be written now; otherwise it is
  // counted.
  bool admit(const std::string& allowFile, const std::string& source, const std::string& text);
  // The summary of the next addresses in turn once it is due, for the caller
  // to write; `wait` is cut to the time until the next one is due.
  std::optional<RateLimitedLine::Line> due(std::chrono::milliseconds& wait);
  // The summary of the next addresses in turn, due or not.
  std::optional<RateLimitedLine::Line> remaining();

  // The lines of one address with one allow file since it was last named.
  struct Counted {
    std::string allowFile;
    std::string source;
    std::size_t count;
  };

 private:
  // The summary of the next addresses in turn, written at `now`.
  RateLimitedLine::Line take(std::unique_lock<std::mutex>& lock, LinePeriod::TimePoint now);

  const RateLimitedLine::Clock clock;
  std::mutex mutex;
  std::list<Counted> waiting;  // in turn, the longest unnamed first
  std::unordered_map<std::string, std::list<Counted>::iterator> byKey;
  std::size_t beyond = 0;  // lines of those beyond `kept`
  std::string latestText;
  LinePeriod period;
};
