/*
 * Counts refused key proofs by allow file and source. It keeps at most `kept` distinct pairs in
 * arrival order, plus a count of any pairs beyond those. byKey maps each pair's key to its list
 * entry, so a repeated pair only raises that entry's count. take() removes the pairs it names from
 * both the list and the map. Each summary names at most perLine pairs, and the pairs still waiting
 * go into a later period's line.
 */
#include "agent/refused_proofs.h"

#include "winutil/logger.h"

#include <algorithm>
#include <vector>

namespace {

using Counted = RefusedProofs::Counted;

std::string keyOf(const std::string& allowFile, const std::string& source) { return allowFile + '\n' + source; }

// The named, grouped by allow file in the order the files first come:
// "A (2), B (1) with the public key of allow file (F); from C (4) with ...".
std::string namesOf(const std::vector<Counted>& named) {
  std::vector<bool> done(named.size(), false);
  std::string names;
  // Example: [(A,F,2), (C,G,4), (B,F,1)] gives "A (2), B (1) with the public key of allow file
  // (F); from C (4) with the public key of allow file (G)".
  for (std::size_t first = 0; first < named.size(); ++first) {
    if (done[first]) continue;
    if (!names.empty()) names += "; from ";
    const char* separator = "";
    for (std::size_t i = first; i < named.size(); ++i) {
      if (done[i] || named[i].allowFile != named[first].allowFile) continue;
      names += separator + named[i].source + " (" + std::to_string(named[i].count) + ")";
      separator = ", ";
      done[i] = true;
    }
    names += " with the public key of allow file (" + named[first].allowFile + ")";
  }
  return names;
}

std::string summaryOf(const std::vector<Counted>& named, std::size_t waiting, std::size_t beyond,
                      const std::string& text) {
  std::size_t count = 0;
  // Only the counts of the named pairs are added here; the waiting and beyond counts appear as
  // their own clauses below.
  for (const Counted& c : named) count += c.count;
  std::string line = count == 1 ? "1 more connection with an allowed public key was closed before its server proved "
                                  "it, from "
                                : std::to_string(count) +
                                      " more connections with allowed public keys were closed before their servers "
                                      "proved them, from ";
  line += namesOf(named);
  if (waiting > 0)
    line += "; " + std::to_string(waiting) + (waiting == 1 ? " more address is" : " more addresses are") +
            " named in the lines to come";
  if (beyond > 0)
    line += "; " + std::to_string(beyond) + " more from addresses not named, beyond the " +
            std::to_string(RefusedProofs::kept) + " kept";
  return line + " (" + text + ")";
}

}  // namespace

bool RefusedProofs::admit(const std::string& allowFile, const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  // As in RateLimitedLine, a line is written whole only when nothing waits and the period is over.
  if (waiting.empty() && period.whole(clock())) return true;
  latestText = text;
  const std::string key = keyOf(allowFile, source);
  const auto found = byKey.find(key);
  if (found != byKey.end()) {
    ++found->second->count;
  } else if (waiting.size() < kept) {
    waiting.push_back({allowFile, source, 1});
    byKey.emplace(key, std::prev(waiting.end()));
  } else {
    // Lines beyond the kept pairs are counted without a name.
    ++beyond;
  }
  return false;
}

// Those beyond come only while `kept` wait: nothing waits, nothing is counted.
std::optional<RateLimitedLine::Line> RefusedProofs::due(std::chrono::milliseconds& wait) {
  std::unique_lock<std::mutex> lock(mutex);
  if (waiting.empty()) return std::nullopt;
  const auto now = clock();
  if (!period.due(now, wait)) return std::nullopt;
  // Those still waiting after this summary are due a period from now.
  if (waiting.size() > perLine) wait = std::min(wait, LinePeriod::length);
  return take(lock, now);
}

std::optional<RateLimitedLine::Line> RefusedProofs::remaining() {
  std::unique_lock<std::mutex> lock(mutex);
  if (waiting.empty()) return std::nullopt;
  return take(lock, clock());
}

RateLimitedLine::Line RefusedProofs::take(std::unique_lock<std::mutex>& lock, LinePeriod::TimePoint now) {
  std::vector<Counted> named;
  // Pairs are named oldest first, at most perLine of them per summary.
  while (!waiting.empty() && named.size() < perLine) {
    byKey.erase(keyOf(waiting.front().allowFile, waiting.front().source));
    named.push_back(std::move(waiting.front()));
    waiting.pop_front();
  }
  const std::size_t stillWaiting = waiting.size();
  const std::size_t counted = beyond;
  const std::string text = latestText;
  beyond = 0;
  period.written(now);
  lock.unlock();
  // The summary is always written at ERROR level.
  return {winutil::ERROR, summaryOf(named, stillWaiting, counted, text)};
}
