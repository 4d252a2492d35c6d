// The legacy drive layout built from boot records laid out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/linux/partition_tables.h"

namespace {

using platform::DiskLayout;
using platform::LayoutEntry;
using platform::host::legacyLayout;

// One table slot: type byte, start sector relative to the record's base, and sector count.
struct Slot {
  std::uint8_t type;
  std::uint32_t relative, count;
};

// A disk of hand-written partition-table sectors, all other sectors zero.
class HandDisk {
 public:
  explicit HandDisk(std::uint32_t sectorSize = 512) : ss_(sectorSize) {}

  // Each slot is a 16-byte entry from offset 446, with the type at +4 and the relative start and
  // count at +8 and +12 copied in host byte order; the signature goes at 440 and 0x55 0xAA ends
  // the sector, which is stored under byte offset lba times the sector size.
  void record(std::uint64_t lba, std::vector<Slot> slots, std::uint32_t signature = 0) {
    std::vector<std::uint8_t> s(512, 0);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::uint8_t* e = s.data() + 446 + 16 * i;
      e[4] = slots[i].type;
      std::memcpy(e + 8, &slots[i].relative, 4);
      std::memcpy(e + 12, &slots[i].count, 4);
    }
    std::memcpy(s.data() + 440, &signature, 4);
    s[510] = 0x55;
    s[511] = 0xAA;
    sectors_[lba * ss_] = s;
  }

  // A read that starts exactly at a record's offset gets its 512 bytes, any other read gets zeros,
  // and every read succeeds; the lambda refers to this HandDisk, which must outlive the reader.
  platform::host::ByteReader reader() const {
    return [this](std::uint64_t off, std::uint8_t* out, std::size_t n) {
      std::memset(out, 0, n);
      auto it = sectors_.find(off);
      if (it != sectors_.end()) std::memcpy(out, it->second.data(), std::min<std::size_t>(n, 512));
      return true;
    };
  }

 private:
  std::uint32_t ss_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

struct Want {
  std::uint64_t offsetLba, lengthSectors;
  std::uint8_t type;
};

// want holds sectors while got holds bytes, so offsets and lengths are scaled by the sector size.
void expectLayout(const DiskLayout& got, const std::vector<Want>& want, std::uint64_t ss = 512) {
  ASSERT_EQ(got.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got.entries[i].type, want[i].type);
    EXPECT_EQ(got.entries[i].offset, want[i].offsetLba * ss);
    EXPECT_EQ(got.entries[i].length, want[i].lengthSectors * ss);
  }
}

TEST(LegacyLayout, BootRecordThenEachExtendedRecordInChainOrder) {
  HandDisk d;
  // Primary 7 at 2048, extended container at 100000, primary 0x0B at 500000.
  d.record(0, {{7, 2048, 1000}, {0x0F, 100000, 300000}, {0x0B, 500000, 800}}, 0x12345678);
  // First record at the container's start: logical at +63, link to +50000.
  d.record(100000, {{7, 63, 1000}, {5, 50000, 2000}});
  // Second record: logical at its own +63; no further link.
  d.record(150000, {{0x85, 0, 0}, {0x07, 63, 500}});
  // The last argument is the room for entries; each record contributes four, empty slots included.
  auto layout = legacyLayout(d.reader(), 512, 60);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout->signature, 0x12345678u);
  // Logicals are relative to their own record and links to the container start: 100000 + 63 =
  // 100063, and the link to 100000 + 50000 = 150000.
  expectLayout(*layout, {
                            {2048, 1000, 7}, {100000, 300000, 0x0F}, {500000, 800, 0x0B}, {0, 0, 0},
                            {100063, 1000, 7}, {150000, 2000, 5}, {0, 0, 0}, {0, 0, 0},
                            // a 0x85 slot in a record is a link relative to the container
                            {100000, 0, 0x85}, {150063, 500, 7}, {0, 0, 0}, {0, 0, 0},
                        });
}

TEST(LegacyLayout, LinuxExtendedContainerIsFollowedLikeType5) {
  HandDisk d;
  d.record(0, {{0x85, 4096, 10000}});
  d.record(4096, {{0x83, 2048, 100}});
  auto layout = legacyLayout(d.reader(), 512, 60);
  ASSERT_TRUE(layout.ok());
  // The logical lies at 4096 + 2048 = 6144.
  expectLayout(*layout, {{4096, 10000, 0x85}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                         {6144, 100, 0x83}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
}

TEST(LegacyLayout, SectorsOf4096BytesScaleEveryOffset) {
  HandDisk d(4096);
  d.record(0, {{7, 256, 1000}, {5, 2000, 500}});
  d.record(2000, {{7, 8, 100}});
  auto layout = legacyLayout(d.reader(), 4096, 60);
  ASSERT_TRUE(layout.ok());
  // Relative starts count 4096-byte sectors: the logical at 2000 + 8 = 2008 sectors is byte 2008 *
  // 4096.
  expectLayout(*layout,
               {{256, 1000, 7}, {2000, 500, 5}, {0, 0, 0}, {0, 0, 0}, {2008, 100, 7}, {0, 0, 0},
                {0, 0, 0}, {0, 0, 0}},
               4096);
}

TEST(LegacyLayout, RelativeSectorIsUnsigned) {
  HandDisk d;
  d.record(0, {{7, 0xFFFFFFFFu, 1}});
  auto layout = legacyLayout(d.reader(), 512, 60);
  ASSERT_TRUE(layout.ok());
  // 0xFFFFFFFF is not read as -1; it scales to 4294967295 * 512 bytes.
  EXPECT_EQ(layout->entries[0].offset, 4294967295ull * 512);
}

TEST(LegacyLayout, ChainThatLinksBackStops) {
  HandDisk d;
  d.record(0, {{5, 1000, 9000}});
  d.record(1000, {{7, 1, 10}, {5, 500, 100}});
  // Link 0 from the container at 1000 points at the record at 1000 again.
  d.record(1500, {{7, 1, 10}, {5, 0, 100}});  // links back to the first record
  auto layout = legacyLayout(d.reader(), 512, 100);
  ASSERT_TRUE(layout.ok());
  // Three records of four slots each: the boot record and two extended records, the first not read
  // twice.
  EXPECT_EQ(layout->entries.size(), 12u);
}

TEST(LegacyLayout, EntriesBeyondTheCallersRoomFail) {
  HandDisk d;
  d.record(0, {{5, 1000, 900000}});
  // 15 records after the boot record: 64 entries in all.
  for (std::uint32_t i = 0; i < 15; ++i) {
    std::vector<Slot> slots{{7, 1, 10}};
    if (i + 1 < 15) slots.push_back({5, (i + 1) * 100, 100});
    // Record i sits at 1000 + 100 * i and links (i + 1) * 100 past the container, which is the
    // next record; the last has no link, and the boot record plus 15 give 16 * 4 = 64 entries,
    // more than 60 and fewer than 100.
    d.record(1000 + i * 100, slots);
  }
  EXPECT_EQ(legacyLayout(d.reader(), 512, 60).error(), platform::err::InsufficientBuffer);
  auto wide = legacyLayout(d.reader(), 512, 100);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->entries.size(), 64u);
}

TEST(LegacyLayout, GptDiskFailsAndBlankDiskHasNoEntries) {
  HandDisk gpt;
  gpt.record(0, {{0xEE, 1, 0xFFFFFFFFu}});
  // A protective 0xEE slot marks a GUID table, which the legacy layout does not read.
  EXPECT_EQ(legacyLayout(gpt.reader(), 512, 60).error(), platform::err::NotSupported);

  HandDisk blank;
  auto layout = legacyLayout(blank.reader(), 512, 60);
  ASSERT_TRUE(layout.ok());
  // With no 0x55 0xAA mark there is no table, and that is no error.
  EXPECT_TRUE(layout->entries.empty());
}

}  // namespace
