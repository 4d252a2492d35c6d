/*
 * Keeps ranges disjoint and never touching, keyed by first block, so each block lies in at most
 * one range.
 */
#include "volume/map_bitmap.h"

#include <algorithm>
#include <iterator>

void MapBitmap::addRange(std::uint64_t first, std::uint64_t count) {
  const std::uint64_t end = first + count;
  // Only the range just before the first one starting after `first` can contain or touch `first`.
  auto next = ranges_.upper_bound(first);
  auto cur = next;
  if (next != ranges_.begin() && std::prev(next)->first + std::prev(next)->second >= first) {
    // Overlaps or touches the range before (or starting at) first: extend it.
    cur = std::prev(next);
    cur->second = std::max(cur->first + cur->second, end) - cur->first;
  } else {
    cur = ranges_.emplace_hint(next, first, count);
  }
  std::uint64_t curEnd = cur->first + cur->second;
  // Absorbs later ranges that start at or before the current end: ranges {0:5, 10:5} plus
  // addRange(4, 7) extend 0 to end 11, then swallow 10, leaving {0:15}.
  while (next != ranges_.end() && next->first <= curEnd) {
    curEnd = std::max(curEnd, next->first + next->second);
    next = ranges_.erase(next);
  }
  cur->second = curEnd - cur->first;
}

void MapBitmap::addAll(const MapBitmap* other) {
  if (!other || other == this) return;  // a map added to itself changes nothing
  for (const auto& [first, count] : other->ranges_) addRange(first, count);
}

bool MapBitmap::nextBlock(std::uint64_t& block) const {
  // From noBlock the search never starts, so block 0 is reached only through firstRange or ranges.
  if (block != noBlock) {
    ++block;
    // The range before `after` is the only one that can hold block; otherwise the next range's
    // first block is the answer.
    auto after = ranges_.upper_bound(block);
    if (after != ranges_.begin()) {
      const auto& [first, count] = *std::prev(after);
      if (block < first + count) return true;
    }
    if (after != ranges_.end()) {
      block = after->first;
      return true;
    }
  }
  block = noBlock;
  return false;
}
