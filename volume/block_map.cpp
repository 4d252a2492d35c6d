/*
 * Implements the bitmaps: BlockMap fills its bytes from a source in byte-aligned appends and
 * clears stray bits past the last one appended, while IndexedBlockMap records, for each 64-bit
 * group, how many bits were set in earlier groups. getUsedBlockIndex adds that count to the set
 * bits before n inside n's group, so it never scans the whole map.
 */
#include "volume/block_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "winutil/exceptions.h"
#include "winutil/logger.h"

// Bytes round up: a 10-bit map takes 2 bytes.
BlockMap::BlockMap(std::uint64_t bitCapacity)
    : bitCapacity_(bitCapacity), byteSize_((bitCapacity + 7) / 8), bits_(byteSize_, 0) {}

bool BlockMap::bit(std::uint64_t n) const {
  if (n >= bitCapacity_)
    throw winutil::AgentException("Bit number out of range of bitmap (" + std::to_string(n) + "/" +
                                      std::to_string(bitCapacity_) + ")",
                                  WINUTIL_LOCATION);
  return bitUnchecked(n);
}

void BlockMap::appendBits(const std::uint8_t* source, std::uint64_t count) {
  if (bitsUsed_ % 8 != 0)
    throw winutil::AgentException("Appending bits to a blockmap that is unaligned", WINUTIL_LOCATION);
  // Written as count > capacity - used, which cannot overflow because bitsUsed_ never exceeds the
  // capacity.
  if (count > bitCapacity_ - bitsUsed_)
    throw winutil::AgentException("Appending (" + std::to_string(count) + ") to (" +
                                      std::to_string(bitsUsed_) +
                                      ") bits would surpass capacity of bitmap (" +
                                      std::to_string(bitCapacity_) + ")",
                                  WINUTIL_LOCATION);
  if (count > 0) std::memcpy(bits_.data() + bitsUsed_ / 8, source, (count + 7) / 8);
  // For example appending 8 and then 3 bits leaves bitsUsed_ at 11, and byte 1 is masked with
  // 0b111.
  bitsUsed_ += count;
  // The source's bits past `count` (an NTFS bitmap sets its padding) stand
  // for no block: they must not reach the map.
  if (bitsUsed_ % 8 != 0) bits_[bitsUsed_ / 8] &= static_cast<std::uint8_t>((1u << (bitsUsed_ % 8)) - 1);
}

// Copies as many bytes as both maps hold, so a larger source is cut off and a smaller one leaves
// this map's later bytes untouched; the used count is capped at this capacity.
void BlockMap::copyFrom(const BlockMap& other) {
  const std::uint64_t n = std::min(byteSize_, other.byteSize_);
  if (n > 0) std::memcpy(bits_.data(), other.bits_.data(), n);
  bitsUsed_ = std::min(other.bitsUsed_, bitCapacity_);
}

IndexedBlockMap::IndexedBlockMap(std::uint64_t bitCapacity)
    : BlockMap(bitCapacity), index_((bitCapacity + 63) / 64, 0) {}

void IndexedBlockMap::sequentiallySetBit(std::uint64_t n) {
  if (n >= getBitCapacity())
    throw winutil::AgentException("Setting bit (" + std::to_string(n) +
                                      " would surpass capacity of bitmap (" +
                                      std::to_string(getBitCapacity()) + ")",
                                  WINUTIL_LOCATION);
  // Bit 70 falls in group 1. On entering a new group the bits counted in the previous one join
  // setBeforeGroup_; groups with no set bit are never written and keep index 0.
  const std::uint64_t g = n / 64;
  if (g != currentGroup_) {
    setBeforeGroup_ += static_cast<std::uint64_t>(setInGroup_);
    setInGroup_ = 0;
    currentGroup_ = g;
  }
  ++setInGroup_;
  setBitUnchecked(n);
  index_[g] = setBeforeGroup_;
}

// With bits 3, 70 and 75 set, index_[1] is 1 and the scan of bits 64 to 74 finds bit 70, so bit 75
// is at position 2. bit(n) throws when n is out of range.
std::uint64_t IndexedBlockMap::getUsedBlockIndex(std::uint64_t n) const {
  const bool set = bit(n);
  const std::uint64_t g = n / 64;
  std::uint64_t count = index_[g];
  for (std::uint64_t k = g * 64; k < n; ++k)
    if (bitUnchecked(k)) ++count;
  if (!set)
    winutil::Logger::instance()->log(winutil::ERROR)
        << "requested used block index for a block that is not set! (block #" << n << ")";
  return count;
}
