/*
 * Tests BlockMap, a bitmap filled by appending runs of bits from source bytes, and
 * IndexedBlockMap, which gives a set block its index among the set blocks. The tests check that
 * bits run least significant first within each byte, and that appends pack across byte boundaries
 * while masking source bits past the requested count. They also check the refusal messages for
 * out-of-range bits, unaligned appends and appends past capacity, and that copyFrom copies at most
 * the destination's own size. errorOf turns each refusal into its message text so it can be
 * matched as a prefix.
 */
#include "volume/block_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/volume/log_capture.h"
#include "winutil/exceptions.h"

namespace {

// Runs f and returns the message of a winutil::AgentException it throws, or an empty string when f
// returns normally; exceptions of any other type pass through.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const winutil::AgentException& e) {
    return e.what();
  }
  return "";
}

TEST(BlockMap, BitOrderIsLeastSignificantFirst) {
  BlockMap map(16);
  const std::uint8_t bytes[] = {0x01, 0x80};
  map.appendBits(bytes, 16);
  // 0x01 sets bit 0 of byte 0 and 0x80 sets bit 7 of byte 1, which is bit 8 + 7 = 15, so only bits
  // 0 and 15 read true.
  for (std::uint64_t n = 0; n < 16; ++n) EXPECT_EQ(map.bit(n), n == 0 || n == 15) << n;
  map.clearBit(15);
  EXPECT_FALSE(map.bit(15));
  // Clearing bit 15 takes byte 1 from 0x80 back to 0.
  EXPECT_EQ(map.getBits()[1], 0);
  map.clearBit(16);  // beyond the map: no effect
  EXPECT_EQ(map.getByteSize(), 2u);
}

TEST(BlockMap, OutOfRangeBitNamesBitAndCapacity) {
  BlockMap empty(0);
  EXPECT_EQ(empty.getByteSize(), 0u);
  // Messages are matched as prefixes with rfind(..., 0) == 0, so text after the opening
  // parenthesis is not pinned; the pair reads bit number / capacity in bits, here 0/0 for an empty
  // map.
  EXPECT_EQ(errorOf([&] { empty.bit(0); }).rfind("Bit number out of range of bitmap (0/0) (", 0), 0u);
  BlockMap map(10);
  EXPECT_EQ(errorOf([&] { map.bit(10); }).rfind("Bit number out of range of bitmap (10/10) (", 0), 0u);
}

TEST(BlockMap, AppendsAcrossByteBoundaries) {
  BlockMap map(30);
  const std::uint8_t first[] = {0xAA};
  const std::uint8_t second[] = {0x0F, 0xF0, 0x3F};
  map.appendBits(first, 8);
  // After 8 bits the map is byte aligned, so the 22 bits land whole from byte 1: 0x0F, 0xF0, then
  // 0x3F, whose top two bits lie past bit 29 and are already clear.
  map.appendBits(second, 22);
  EXPECT_EQ(map.getBitsUsed(), 30u);
  EXPECT_EQ(map.getByteSize(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(map.getBits(), map.getBits() + 4),
            (std::vector<std::uint8_t>{0xAA, 0x0F, 0xF0, 0x3F}));
  // Bit 8 is bit 0 of 0x0F (set), bit 12 is bit 4 of 0x0F (clear), and bit 29 is bit 5 of 0x3F
  // (set).
  EXPECT_TRUE(map.bit(8));
  EXPECT_FALSE(map.bit(12));
  EXPECT_TRUE(map.bit(29));
}

TEST(BlockMap, AppendLeavesSourceBitsPastTheCountClear) {
  BlockMap map(21);
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF};
  map.appendBits(bytes, 8);
  // 13 bits from two 0xFF bytes keep 8 + 5 bits, so the third map byte is masked to its low five
  // bits, 0x1F, rather than copied whole.
  map.appendBits(bytes + 1, 13);
  EXPECT_EQ(std::vector<std::uint8_t>(map.getBits(), map.getBits() + 3),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0x1F}));
}

TEST(BlockMap, AppendRefusals) {
  BlockMap ten(10);
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF};
  ten.appendBits(bytes, 10);
  // Ten bits is not a multiple of 8, so any further append is refused as unaligned, even one of
  // zero bits.
  EXPECT_EQ(errorOf([&] { ten.appendBits(bytes, 0); })
                .rfind("Appending bits to a blockmap that is unaligned (", 0),
            0u);

  BlockMap fifteen(15);
  fifteen.appendBits(bytes, 8);
  // 8 used plus 8 more would make 16 bits, past the capacity of 15; the refusal leaves bitsUsed at
  // 8 and byte 1 untouched.
  EXPECT_EQ(errorOf([&] { fifteen.appendBits(bytes, 8); })
                .rfind("Appending (8) to (8) bits would surpass capacity of bitmap (15) (", 0),
            0u);
  EXPECT_EQ(fifteen.getBitsUsed(), 8u);
  EXPECT_EQ(fifteen.getBits()[1], 0);
}

TEST(BlockMap, CopyFromLargerCapsAtOwnSize) {
  BlockMap large(40);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  large.appendBits(bytes, 40);
  BlockMap small(12);
  // Only the destination's 12 bits are taken: byte 0 whole and the low nibble of byte 1, which
  // holds 0x02.
  small.copyFrom(large);
  EXPECT_EQ(small.getBitsUsed(), 12u);
  EXPECT_EQ(small.getBits()[0], 1);
  EXPECT_EQ(small.getBits()[1], 2);

  BlockMap bigger(64);
  // Copying into a larger map copies only the 12 bits the source holds, so byte 2 stays 0.
  bigger.copyFrom(small);
  EXPECT_EQ(bigger.getBitsUsed(), 12u);
  EXPECT_EQ(bigger.getBits()[1], 2);
  EXPECT_EQ(bigger.getBits()[2], 0);
}

TEST(IndexedBlockMap, CountsSetBitsAroundWordBoundaries) {
  IndexedBlockMap map(256);
  // 63/64 and 127/128 sit on either side of 64-bit boundaries. getUsedBlockIndex(n) counts the set
  // bits below n, so the i-th set bit in ascending order gets index i.
  const std::vector<std::uint64_t> set = {3, 63, 64, 70, 127, 128, 200};
  for (auto n : set) map.sequentiallySetBit(n);
  for (std::size_t i = 0; i < set.size(); ++i) EXPECT_EQ(map.getUsedBlockIndex(set[i]), i) << set[i];
}

TEST(IndexedBlockMap, ClearBitLogsButReturns) {
  testutil::LogCapture log;
  IndexedBlockMap map(128);
  map.sequentiallySetBit(5);
  // Bit 9 is not set; the call logs an error but still returns the count of set bits below it, 1
  // (bit 5).
  EXPECT_EQ(map.getUsedBlockIndex(9), 1u);
  EXPECT_EQ(log.at(winutil::ERROR),
            std::vector<std::string>{"requested used block index for a block that is not set! (block #9)"});
}

TEST(IndexedBlockMap, SettingBeyondCapacity) {
  IndexedBlockMap map(100);
  // A 100-bit map holds bits 0 to 99, so setting bit 100 is refused.
  EXPECT_EQ(errorOf([&] { map.sequentiallySetBit(100); })
                .rfind("Setting bit (100 would surpass capacity of bitmap (100) (", 0),
            0u);
}

}  // namespace
