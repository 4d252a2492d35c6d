// The changed blocks (clusters) of one volume, held as ranges.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

class MapBitmap {
 public:
  static constexpr std::uint64_t noBlock = 0xFFFFFFFFFFFFFFFFull;

  // Adds blocks first .. first + count - 1 (count at least 1), merging the
  // ranges it overlaps or touches.
  void addRange(std::uint64_t first, std::uint64_t count);
  // Every range of `other`; nothing for none.
  void addAll(const MapBitmap* other);
  // Moves `block` to the next changed block after it; at the end sets it to
  // noBlock and returns false.
  bool nextBlock(std::uint64_t& block) const;

  bool empty() const { return ranges_.empty(); }
  // (first block, count) of the lowest range; the map must not be empty.
  std::pair<std::uint64_t, std::uint64_t> firstRange() const { return *ranges_.begin(); }
  const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first block -> count
};
