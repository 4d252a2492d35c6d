/*
 * Checks MapBitmap's block ranges. Added ranges are merged so that the stored ranges neither
 * overlap nor touch. nextBlock walks every block in order and then ends. addAll merges another
 * bitmap's ranges into this one. ranges() maps each first block to a count.
 */
#include "volume/map_bitmap.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace {

using Ranges = std::map<std::uint64_t, std::uint64_t>;

struct MergeCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
  Ranges expected;
};

class MapBitmapMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MapBitmapMerge, KeepsRangesDisjointAndApart) {
  MapBitmap map;
  for (const auto& [first, count] : GetParam().added) map.addRange(first, count);
  EXPECT_EQ(map.ranges(), GetParam().expected);
}

// Each range is a first block and a count: {10,5} covers 10-14, so 15 touches and merges while 16
// leaves a gap. {5,30} covers 5-34 and reaches into 30-39, so everything becomes {5,35}.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapBitmapMerge,
    ::testing::Values(
        MergeCase{"touching_after", {{10, 5}, {15, 5}}, {{10, 10}}},
        MergeCase{"gap_of_one", {{10, 5}, {16, 5}}, {{10, 5}, {16, 5}}},
        MergeCase{"touching_before", {{15, 5}, {10, 5}}, {{10, 10}}},
        MergeCase{"contained", {{0, 100}, {10, 5}}, {{0, 100}}},
        MergeCase{"absorbs_several", {{20, 5}, {40, 5}, {0, 100}}, {{0, 100}}},
        MergeCase{"same_twice", {{10, 5}, {10, 5}}, {{10, 5}}},
        MergeCase{"same_start_shorter", {{10, 5}, {10, 3}}, {{10, 5}}},
        MergeCase{"same_start_longer", {{10, 5}, {10, 8}}, {{10, 8}}},
        MergeCase{"same_start_reaches_next", {{10, 5}, {20, 5}, {10, 10}}, {{10, 15}}},
        MergeCase{"overlaps_end_of_earlier", {{10, 5}, {30, 5}, {12, 10}}, {{10, 12}, {30, 5}}},
        MergeCase{"bridges_two", {{10, 5}, {20, 5}, {15, 5}}, {{10, 15}}},
        MergeCase{"overlaps_last", {{10, 5}, {12, 10}}, {{10, 12}}},
        MergeCase{"inside_last", {{10, 5}, {11, 2}}, {{10, 5}}},
        MergeCase{"spans_into_middle_of_next", {{10, 5}, {30, 10}, {5, 30}}, {{5, 35}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MapBitmap, NextBlockWalksEveryChangedBlockThenEnds) {
  MapBitmap map;
  map.addRange(10, 2);
  map.addRange(20, 1);
  std::uint64_t block = map.firstRange().first;
  std::vector<std::uint64_t> seen{block};
  while (map.nextBlock(block)) seen.push_back(block);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{10, 11, 20}));
  // Past the last block, nextBlock returns false and leaves block at the all-ones value.
  EXPECT_EQ(block, 0xFFFFFFFFFFFFFFFFull);

  MapBitmap none;
  block = 0;
  EXPECT_FALSE(none.nextBlock(block));
  // On an empty bitmap, block is set to noBlock.
  EXPECT_EQ(block, MapBitmap::noBlock);
  block = MapBitmap::noBlock;
  EXPECT_FALSE(map.nextBlock(block));  // never wraps round to the start
}

TEST(MapBitmap, AddAllMergesAndIgnoresNoneAndItself) {
  MapBitmap map;
  map.addRange(10, 5);
  map.addAll(nullptr);
  MapBitmap same(map);
  map.addAll(&same);
  // Adding null, an equal copy or the bitmap itself changes nothing.
  map.addAll(&map);
  EXPECT_EQ(map.ranges(), (Ranges{{10, 5}}));

  MapBitmap later;
  later.addRange(15, 1);
  later.addRange(40, 2);
  map.addAll(&later);
  // Block 15 touches 10-14 and extends it, while 40-41 stays apart.
  EXPECT_EQ(map.ranges(), (Ranges{{10, 6}, {40, 2}}));
  EXPECT_EQ(later.ranges(), (Ranges{{15, 1}, {40, 2}}));  // the copy source is untouched
}

}  // namespace
