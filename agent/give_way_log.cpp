/*
 * Counts the connections that gave their places away and writes at most one WARN line per period.
 * gaveWay counts and then flushes; flush writes once the period since the last line has passed.
 */
#include "agent/give_way_log.h"

#include "winutil/logger.h"

#include <algorithm>

void GiveWayLog::gaveWay(const std::string& source) {
  ++count;
  latest = source;
  flush(period);
}

std::chrono::milliseconds GiveWayLog::flush(std::chrono::milliseconds limit) {
  if (count == 0) return limit;
  const auto now = clock();
  // Before the first line, lastLine is the clock's minimum, so the first line is due at once.
  const auto due = lastLine + period;
  if (now >= due) {
    write(now);
    return limit;
  }
  // Rounded up so that a caller waking after this wait finds the line due.
  return std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

void GiveWayLog::write(std::chrono::steady_clock::time_point now) {
  auto line = winutil::Logger::instance()->log(winutil::WARN);
  if (count == 1)
    line << "1 connection waiting to authenticate gave its place to a newcomer in the last second, from "
         << latest;
  else
    line << count << " connections waiting to authenticate gave their places to newcomers in the last second, "
         << "the latest from " << latest;
  count = 0;
  lastLine = now;
}
