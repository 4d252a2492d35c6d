// Bitmaps over the blocks (clusters) of a volume. Bit n is bit n mod 8 of
// byte n div 8, counting from the least significant bit.
#pragma once

#include <cstdint>
#include <vector>

class BlockMap {
 public:
  explicit BlockMap(std::uint64_t bitCapacity);
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;
  virtual ~BlockMap() = default;

  bool bit(std::uint64_t n) const;
  // Appends `count` bits from `source` at bitsUsed(); only the last append
  // may have a count that is not a multiple of 8. Bits past the appended
  // ones stay clear.
  void appendBits(const std::uint8_t* source, std::uint64_t count);
  // A bit beyond the capacity is clear already: nothing to do.
  void clearBit(std::uint64_t n) {
    if (n < bitCapacity_) bits_[n / 8] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
  }
  void copyFrom(const BlockMap& other);

  const std::uint8_t* getBits() const { return bits_.data(); }
  std::uint64_t getByteSize() const { return byteSize_; }
  std::uint64_t getBitsUsed() const { return bitsUsed_; }
  std::uint64_t getBitCapacity() const { return bitCapacity_; }

 protected:
  void setBitUnchecked(std::uint64_t n) { bits_[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8)); }
  bool bitUnchecked(std::uint64_t n) const { return (bits_[n / 8] >> (n % 8)) & 1u; }

 private:
  std::uint64_t bitsUsed_ = 0;
  std::uint64_t bitCapacity_;
  std::uint64_t byteSize_;
  std::vector<std::uint8_t> bits_;
};

// A BlockMap filled in strictly increasing bit order that tells, for a set
// bit, how many bits are set before it.
class IndexedBlockMap : public BlockMap {
 public:
  explicit IndexedBlockMap(std::uint64_t bitCapacity);

  // Bits must be set once each and in increasing order.
  void sequentiallySetBit(std::uint64_t n);
  // The 0-based position of bit n among the set bits; meaningless (and
  // logged) when bit n is clear.
  std::uint64_t getUsedBlockIndex(std::uint64_t n) const;

 private:
  std::vector<std::uint64_t> index_;
  std::uint64_t currentGroup_ = 0;
  std::uint64_t setBeforeGroup_ = 0;
  std::int32_t setInGroup_ = 0;
};
