/*
 * Checks how PartitionListRequest::buildRecords turns a fake machine's disks, partition layouts
 * and volumes into one flat list of records. The fixture fills a testutil::FakeMachine's storage
 * before each call, and LogCapture gathers what the scan logs. rows reduces every record to a
 * tuple, so a whole list can be matched in order with a single ElementsAre. The tests cover the
 * order of disks, their partitions and a trailing dynamic group; a partition whose length read
 * fails, which is logged and skipped; and a disk whose size read fails, which ends the request
 * with an exception.
 */
#include "engine/partition_list_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/volume/fake_machine.h"
#include "tests/volume/log_capture.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace {

using platform::fake::FakeDisk;
using platform::fake::FakeVolume;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One mebibyte is 1 << 20 = 1048576 bytes; the int shift fits in 32 bits before it is widened.
constexpr std::uint64_t MiB = 1 << 20;

// Value-initialising with {} zeroes every field that the three assignments leave alone.
platform::LayoutEntry entry(std::uint64_t offset, std::uint64_t length, std::uint8_t type) {
  platform::LayoutEntry e{};
  e.offset = offset;
  e.length = length;
  e.type = type;
  return e;
}

// name, isDisk, mounted, sizeKB, type, mountPath, parent, ntfsFlag
using Row = std::tuple<std::string, int, int, std::uint32_t, std::uint32_t, std::string, std::string, int>;

// The fields are copied in the order the Row comment lists, and the record order is kept, so
// ElementsAre checks the exact sequence buildRecords produced.
std::vector<Row> rows(const std::vector<PartitionRecord>& records) {
  std::vector<Row> out;
  for (const auto& r : records)
    out.emplace_back(r.name, r.isDisk, r.mounted, r.sizeKB, r.type, r.mountPath, r.parent, r.ntfsFlag);
  return out;
}

class PartitionList : public ::testing::Test {
 protected:
  // Each disk is keyed by its number and gets 4096 zero bytes of content; media defaults to Fixed,
  // and only disk 1 below passes Removable.
  void addDisk(std::uint32_t number, std::uint64_t size, std::vector<platform::LayoutEntry> entries,
               platform::Media media = platform::Media::Fixed) {
    FakeDisk d;
    d.geometry.media = media;
    d.size = size;
    d.bytes.assign(4096, 0);
    d.layout.entries = std::move(entries);
    machine.storage().addDisk(number, d);
  }
  // The GUID is wrapped as \\?\Volume{guid}\; the failure injected below names that path without
  // its trailing backslash.
  void addVolume(const std::string& guid, std::vector<platform::Extent> extents, const std::string& fileSystem,
                 std::vector<std::string> mounts = {}) {
    FakeVolume v;
    v.guidPath = "\\\\?\\Volume{" + guid + "}\\";
    v.fileSystem = fileSystem;
    v.extents = std::move(extents);
    v.mountPoints = std::move(mounts);
    machine.storage().addVolume(v);
  }

  testutil::FakeMachine machine;
  testutil::LogCapture logs;
};

// Expected sizes are in KiB: 100 MiB gives 102400 and 10 MiB gives 10240. Removable disk 1 and its
// volume do not appear. The extended container and the empty entries take no row and no number,
// since the logical volume is named Partition 2. The span's 2 MiB + 3 MiB becomes 5120 KiB under
// the group.
TEST_F(PartitionList, DisksTheirPartitionVolumesThenTheDynamicGroup) {
  // Disk 0: NTFS C:, FAT32, an extended container, and a logical NTFS
  // volume whose length cannot be read. Disk 1 is removable.
  addDisk(0, 100 * MiB,
          {entry(1 * MiB, 10 * MiB, 7), entry(11 * MiB, 10 * MiB, 0x0B), entry(30 * MiB, 60 * MiB, 5),
           entry(0, 0, 0), entry(31 * MiB, 5 * MiB, 7), entry(0, 0, 0), entry(0, 0, 0), entry(0, 0, 0)});
  addDisk(1, 50 * MiB, {entry(1 * MiB, 20 * MiB, 7)}, platform::Media::Removable);
  // 6 TiB in KiB is 6442450944; cut to 32 bits that is 6442450944 - 4294967296 = 2147483648, the
  // value the Disk 2 row expects.
  addDisk(2, 6ull << 40, {entry(1 * MiB, 4 * MiB, 7)});
  addVolume("c", {{0, 1 * MiB, 10 * MiB}}, "NTFS", {"C:\\"});
  addVolume("fat", {{0, 11 * MiB, 10 * MiB}}, "FAT32");
  addVolume("logical", {{0, 31 * MiB, 5 * MiB}}, "NTFS", {"L:\\"});
  addVolume("usb", {{1, 1 * MiB, 20 * MiB}}, "NTFS", {"U:\\"});
  addVolume("span", {{0, 90 * MiB, 2 * MiB}, {2, 5 * MiB, 3 * MiB}}, "NTFS", {"S:\\"});
  addVolume("d2", {{2, 1 * MiB, 4 * MiB}}, "NTFS");
  // This length failure is reported as a warning, and the scan goes on past that partition.
  machine.storage().fail("\\\\?\\Volume{logical}", "length", platform::err::InvalidFunction);

  EXPECT_THAT(rows(PartitionListRequest::buildRecords()),
              ElementsAre(Row{"Disk 0", 1, 0, 102400, 2, "", "", 1},
                          Row{"Disk 0 Partition 0", 0, 1, 10240, 4, "C:\\", "Disk 0", 1},
                          Row{"Disk 0 Partition 1", 0, 0, 10240, 0, "", "Disk 0", 0},
                          // 6 TiB in KiB, cut to 32 bits
                          Row{"Disk 2", 1, 0, static_cast<std::uint32_t>((6ull << 40) >> 10), 2, "", "", 1},
                          Row{"Disk 2 Partition 0", 0, 0, 4096, 4, "", "Disk 2", 1},
                          Row{"Dynamic Volumes", 1, 0, 0, 6, "", "", 1},
                          Row{"\\\\?\\Volume{span}", 0, 1, 5120, 4, "S:\\", "Dynamic Volumes", 1}));
  // The skip message for the logical partition is the last warning logged; only its fixed start
  // and end are matched, since the text between them comes from the system error.
  const auto warnings = logs.at(winutil::WARN);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(),
              StartsWith("Encountered an error scanning device  (Disk 0 Partition 2).  [Failed to get length "
                         "information (1): "));
  EXPECT_THAT(warnings.back(), ::testing::EndsWith(")]  Skipping... "));
}

// With only a basic volume there is no "Dynamic Volumes" row: just the disk and its one partition,
// with no warnings.
TEST_F(PartitionList, NoDynamicGroupWithoutSuchVolumes) {
  addDisk(0, 20 * MiB, {entry(1 * MiB, 10 * MiB, 7)});
  addVolume("c", {{0, 1 * MiB, 10 * MiB}}, "NTFS", {"C:\\"});
  const auto records = PartitionListRequest::buildRecords();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("Disk 0 Partition 0", records.back().name);
  EXPECT_THAT(logs.at(winutil::WARN), IsEmpty());
}

// A failed disk size read throws DiskException instead of being logged and skipped, unlike a
// failed partition length read.
TEST_F(PartitionList, ADiskWhoseSizeCannotBeReadEndsTheRequest) {
  addDisk(0, 20 * MiB, {entry(1 * MiB, 10 * MiB, 7)});
  machine.storage().fail("\\\\.\\PHYSICALDRIVE0", "size", platform::err::IoDevice);
  EXPECT_THROW(PartitionListRequest::buildRecords(), winutil::DiskException);
}

}  // namespace
