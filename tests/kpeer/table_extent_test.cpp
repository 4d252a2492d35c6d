// How far a saved partition table reaches: its sectors, and the partitions
// of its master and extended boot records, counted as the agent counts them.
#include "peer/cli/table_extent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512;

struct Entry {
  unsigned type;
  std::uint32_t relative, count;
};

// A boot record at `lba` with `entries`; `signed_` puts the 0x55 0xAA signature.
peer::PartitionSector record(std::uint64_t lba, const std::vector<Entry>& entries, bool signed_ = true) {
  std::string bytes(kSector, '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 446 + 16 * i;
    bytes[at + 4] = static_cast<char>(entries[i].type);
    for (int b = 0; b < 4; ++b) {
      bytes[at + 8 + b] = static_cast<char>(entries[i].relative >> (8 * b));
      bytes[at + 12 + b] = static_cast<char>(entries[i].count >> (8 * b));
    }
  }
  if (signed_) bytes[510] = '\x55', bytes[511] = '\xAA';
  return {lba * kSector, bytes};
}

TEST(TableExtent, ReachesTheEndOfTheLastSectorOrPartition) {
  const auto gap = [](std::uint64_t lba) { return peer::PartitionSector{lba * kSector, std::string(kSector, 'g')}; };
  struct Case {
    std::string what;
    std::vector<peer::PartitionSector> sectors;
    std::uint64_t extent;  // in sectors
  };
  const Case cases[] = {
      {"one primary partition", {record(0, {{7, 2048, 524288}}), gap(1), gap(2047)}, 2048 + 524288},
      {"a sector beyond every partition", {record(0, {{7, 1, 10}}), gap(99)}, 100},
      {"the last of several entries, whatever their order", {record(0, {{7, 90000, 10}, {0, 0, 0}, {7, 2048, 100}})},
       90010},
      {"no signature: the sectors alone", {record(0, {{7, 2048, 524288}}, false)}, 1},
      // A logical partition counts from its own record (150000), a link
      // from the extended partition's start (100000).
      {"a chain of extended boot records",
       {record(0, {{7, 2048, 1000}, {0x0F, 100000, 200000}}), record(100000, {{7, 2048, 1000}, {5, 50000, 3000}}),
        record(150000, {{7, 63, 160000}})},
       150000 + 63 + 160000},
      {"an extended record that links to itself", {record(0, {{5, 100, 50}}), record(100, {{5, 0, 50}})}, 150},
      {"a missing extended record", {record(0, {{5, 100, 50}})}, 150},
      {"the largest entry", {record(0, {{7, 0xFFFFFFFF, 0xFFFFFFFF}})}, 2 * std::uint64_t{0xFFFFFFFF}},
      {"a protective entry of a larger disk", {record(0, {{0xEE, 1, 1048575}}), gap(1)}, 1048576},
      {"no sectors", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kpeer::tableExtent(c.sectors), c.extent * kSector) << c.what;
}

}  // namespace
