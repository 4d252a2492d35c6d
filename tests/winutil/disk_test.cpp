/*
 * Exercises winutil::Disk and its sector and partition types against a fake machine, whose disks
 * are byte images with a chosen geometry and injected failures. The enumeration and lookup tests
 * check which disk numbers are kept, and the exact warning and error texts. The partition-table
 * tests write tables into an image and compare the byte offsets that getSectors returns. They
 * cover the gap before the first partition, extended chains, dynamic disks and read failures.
 * Later tests write sectors back, print diagnostics and map "Disk N Partition M" names to mounted
 * volumes.
 */
#include "winutil/disk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/volume/fake_machine.h"
#include "tests/volume/log_capture.h"
#include "tests/winutil/failure_text.h"
#include "tests/winutil/table_image.h"
#include "winutil/exceptions.h"

namespace {

using testutil::failureOf;
using testutil::startsWith;
using platform::fake::FakeDisk;
using platform::fake::FakeVolume;
using testutil::writeTable;
namespace err = platform::err;

// Builds a fake fixed disk whose default image is 64 zeroed 512-byte sectors, which the tests
// below treat as having no partition table.
FakeDisk fixedDisk(std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512 * 64, 0)) {
  FakeDisk d;
  d.geometry.media = platform::Media::Fixed;
  d.bytes = std::move(bytes);
  return d;
}

std::vector<std::uint32_t> numbers(const std::vector<std::shared_ptr<winutil::Disk>>& disks) {
  std::vector<std::uint32_t> out;
  for (const auto& d : disks) out.push_back(d->getNumber());
  return out;
}

std::vector<std::uint64_t> offsets(const std::vector<std::shared_ptr<winutil::DiskSector>>& sectors) {
  std::vector<std::uint64_t> out;
  for (const auto& s : sectors) out.push_back(s->getOffset());
  return out;
}

// Byte offsets of the LBAs from `from` up to but not including `to`, at 512 bytes each; for
// example, lbaRange(0, 3) is {0, 512, 1024}.
std::vector<std::uint64_t> lbaRange(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t lba = from; lba < to; ++lba) out.push_back(lba * 512);
  return out;
}

// Letters, digits, spaces, '-', '_' and '/' survive, while '#', '.', ':' and '\\' are dropped.
TEST(SanitizeID, KeepsOnlyIdCharacters) {
  EXPECT_EQ(winutil::sanitizeID("Disk #0"), "Disk 0");
  EXPECT_EQ(winutil::sanitizeID("a-b_c/d e.f:g\\h#"), "a-b_c/d efgh");
}

// Each test gets a fake machine and a capture of log lines by level, which it reads back with
// log.at(level).
class DiskTest : public ::testing::Test {
 protected:
  testutil::FakeMachine machine;
  testutil::LogCapture log;
};

// Enumeration stops once eight disk numbers have failed in total, counted over the whole walk and
// not in a row. In the first case, 1 and 3 to 8 make seven failures, so 9 is still tried. In the
// second case, 1 and 3 to 9 make eight failures, so 10 is never reached, even though only seven of
// those failures were consecutive.
TEST_F(DiskTest, EnumerationCountsFailuresOverTheWholeWalk) {
  struct Case {
    std::vector<std::uint32_t> present, found;
  };
  const std::vector<Case> cases = {
      {{0, 2, 9}, {0, 2, 9}},   // 9 is tried after the seventh failure
      {{0, 2, 10}, {0, 2}},     // 9 is the eighth failure
      {{0, 9}, {0}},
  };
  for (const auto& c : cases) {
    // A separate machine for each case keeps the disks added for one case out of the next.
    testutil::FakeMachine fresh;
    for (auto n : c.present) fresh.storage().addDisk(n, fixedDisk());
    EXPECT_EQ(numbers(winutil::Disk::getAllDisks()), c.found);
  }
}

// Only fixed media are kept, and removable and unknown media each log their own skip warning. A
// geometry query that fails as not ready logs a skip line followed by the error text with code 21.
// A 4096-byte sector size does not exclude a disk.
TEST_F(DiskTest, EnumerationSkipsNonFixedDisks) {
  FakeDisk usb = fixedDisk();
  usb.geometry.media = platform::Media::Removable;
  FakeDisk odd = fixedDisk();
  odd.geometry.media = platform::Media::Unknown;
  FakeDisk big = fixedDisk();
  big.geometry.bytesPerSector = 4096;
  machine.storage().addDisk(0, fixedDisk());
  machine.storage().addDisk(1, usb);
  machine.storage().addDisk(2, odd);
  machine.storage().addDisk(3, fixedDisk());
  machine.storage().addDisk(4, big);
  machine.storage().fail("\\\\.\\PHYSICALDRIVE3", "geometry", err::NotReady);
  const auto disks = winutil::Disk::getAllDisks();
  EXPECT_EQ(numbers(disks), (std::vector<std::uint32_t>{0, 4}));
  // disks[1] is disk 4, the second disk kept.
  EXPECT_EQ(disks[1]->getBytesPerSector(), 4096u);
  EXPECT_EQ(log.at(winutil::WARN),
            (std::vector<std::string>{"Skipping disk 1 since it is removable",
                                      "Skipping disk 2 since it is not a fixed drive",
                                      "Skipping disk 3 since it is not ready",
                                      "failed to get disk geometry for disk 3 (21): The device is not ready.\r\n"}));
}

TEST_F(DiskTest, LookupByIdAndSize) {
  FakeDisk d = fixedDisk();
  d.size = 64ull << 30;
  machine.storage().addDisk(0, fixedDisk());
  machine.storage().addDisk(1, d);
  // Lookup needs the exact ID: lower case, the '#' form and an absent number all fail with the
  // same prefix, so IDs are not sanitized on lookup.
  const auto disk = winutil::Disk::getDiskWithID("Disk 1");
  EXPECT_EQ(disk->getID(), "Disk 1");
  EXPECT_EQ(disk->getSize(), 64ull << 30);
  for (const char* id : {"disk 1", "Disk #1", "Disk 7"})
    EXPECT_EQ(failureOf([&] { winutil::Disk::getDiskWithID(id); }).rfind(std::string("Unable to find disk: ") + id + " (", 0), 0u);

  // getSize queries the device on each call, as the failures injected after the successful size
  // read above show. Each failure maps to its own message: not ready on the size query reads as a
  // skip (21), another I/O error reads as a geometry failure (1117), and a refused open names the
  // device path (5).
  machine.storage().fail("\\\\.\\PHYSICALDRIVE1", "size", err::NotReady);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSize(); }), "Skipping disk 1 since it is not ready (21): "));
  machine.storage().fail("\\\\.\\PHYSICALDRIVE1", "size", err::IoDevice);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSize(); }), "failed to get disk geometry for disk 1 (1117): "));
  machine.storage().fail("\\\\.\\PHYSICALDRIVE1", "open", err::AccessDenied);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSize(); }), "Failed to open disk: \\\\.\\PHYSICALDRIVE1 (5): "));
}

TEST_F(DiskTest, UpdatePartitionTable) {
  machine.storage().addDisk(0, fixedDisk());
  const auto disk = winutil::Disk::getDiskWithID("Disk 0");
  // On a working disk the call returns false without throwing, and a failed reread throws with
  // code 5.
  EXPECT_FALSE(disk->updatePartitionTable());
  machine.storage().fail("\\\\.\\PHYSICALDRIVE0", "reread", err::AccessDenied);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->updatePartitionTable(); }),
                         "Asking Operating System to update its partition table failed (5): "));
}

// ---- partition-table sectors

std::shared_ptr<winutil::Disk> diskWith(testutil::FakeMachine& machine, std::vector<std::uint8_t> image,
                                        std::uint32_t sectorSize = 512) {
  // Places the image as disk 0 with the given sector size and returns the first disk enumerated.
  FakeDisk d = fixedDisk(std::move(image));
  d.geometry.bytesPerSector = sectorSize;
  machine.storage().addDisk(0, d);
  return winutil::Disk::getAllDisks().at(0);
}

TEST_F(DiskTest, GapSectorsUpToTheFirstPartition) {
  struct Case {
    std::uint32_t firstStart;
    std::size_t sectors;
  };
  // The sectors before the lowest partition start are kept whatever the entry order, up to a cap
  // of 2048. A first start of 63 gives LBAs 0 to 62, while 5000 still gives only LBAs 0 to 2047.
  for (const Case& c : {Case{63, 63}, Case{2048, 2048}, Case{1, 1}, Case{5000, 2048}}) {
    testutil::FakeMachine fresh;
    std::vector<std::uint8_t> image(512 * 6000, 0);
    writeTable(image, 0, {{7, c.firstStart + 100, 50}, {7, c.firstStart, 50}});
    const auto disk = diskWith(fresh, image);
    const auto sectors = disk->getSectors();
    EXPECT_EQ(sectors.size(), c.sectors) << c.firstStart;
    EXPECT_EQ(offsets(sectors), lbaRange(0, c.sectors));
    EXPECT_EQ(disk->getPartitions().size(), 2u);
  }
}

TEST_F(DiskTest, ExtendedChainDepthFirst) {
  std::vector<std::uint8_t> image(512 * 4000, 0);
  // Extended partition at LBA 1000; records at 1000, 1100 and 1200.
  writeTable(image, 0, {{7, 2, 100}, {5, 1000, 2000}, {7, 3500, 10}});
  writeTable(image, 1000, {{7, 10, 50}, {5, 100, 90}});
  // Logical entries are relative to their own record, but links are relative to the start of the
  // extended partition. The record at 1100 links with 200 to 1000 + 200 = 1200, not 1300, and its
  // partition starts at 1100 + 10 = 1110.
  writeTable(image, 1100, {{7, 10, 50}, {5, 200, 90}});
  writeTable(image, 1200, {{0x07, 10, 50}});
  const auto disk = diskWith(machine, image);
  const auto sectors = disk->getSectors();
  // The offsets are the gap sectors at LBAs 0 and 1 before the partition at 2, then each extended
  // record in chain order.
  EXPECT_EQ(offsets(sectors), (std::vector<std::uint64_t>{0, 512, 1000 * 512, 1100 * 512, 1200 * 512}));
  std::vector<std::uint64_t> starts;
  for (const auto& p : disk->getPartitions()) starts.push_back(p->getStartingOffsetBytes() / 512);
  // Primary partitions come first in table order, then logical ones in chain order; the extended
  // and link entries are not listed.
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{2, 3500, 1010, 1110, 1210}));
  // Read once: a later call hands out the same sectors.
  EXPECT_EQ(disk->getSectors(), sectors);
}

TEST_F(DiskTest, ChainThatLinksBackIsStopped) {
  std::vector<std::uint8_t> image(512 * 2000, 0);
  writeTable(image, 0, {{5, 1000, 900}});
  writeTable(image, 1000, {{7, 10, 50}, {5, 100, 90}});
  writeTable(image, 1100, {{7, 10, 50}, {5, 0, 90}});  // back to the first record
  const auto disk = diskWith(machine, image);
  // There are 1002 sectors: LBAs 0 to 999 before the extended partition, then the records at 1000
  // and 1100. The link at 1100 points back to 1000, which is not followed again, and one warning
  // is logged.
  EXPECT_EQ(offsets(disk->getSectors()).size(), 3u + 999u);
  EXPECT_EQ(disk->getPartitions().size(), 2u);
  EXPECT_EQ(log.at(winutil::WARN).size(), 1u);
}

TEST_F(DiskTest, LargeRelativeSectorIsUnsigned) {
  std::vector<std::uint8_t> image(512 * 64, 0);
  writeTable(image, 0, {{7, 0xFFFFFFFFu, 10}, {7, 1, 10}});
  const auto disk = diskWith(machine, image);
  disk->getSectors();
  // The 32-bit start 0xFFFFFFFF reads back as 4294967295, and the byte offset is formed in 64
  // bits: 4294967295 × 512 = 2199023255040, without wrapping.
  EXPECT_EQ(disk->getPartitions().at(0)->getRelativeSector(), 4294967295u);
  EXPECT_EQ(disk->getPartitions().at(0)->getStartingOffsetBytes(), 4294967295ull * 512);
}

TEST_F(DiskTest, DynamicDiskAddsTheLdmDatabase) {
  std::vector<std::uint8_t> image(512 * 5000, 0);
  // In this test, the single entry of type 0x42 is what makes getSectors also read the LDM
  // database.
  writeTable(image, 0, {{0x42, 63, 4000}});
  const std::uint64_t ldm = 2500;
  // Stores 2500 as eight bytes, most significant byte first, starting at byte 299 of LBA 6 in the
  // image.
  for (int b = 0; b < 8; ++b) image[6 * 512 + 299 + b] = static_cast<std::uint8_t>(ldm >> (8 * (7 - b)));
  const auto disk = diskWith(machine, image);
  const auto got = offsets(disk->getSectors());
  // The expected offsets are the 63 gap sectors before the partition at 63, then the 2048 sectors
  // from LBA 2500 to LBA 4547, which the INFO line also reports.
  auto expected = lbaRange(0, 63);
  const auto database = lbaRange(ldm, ldm + 2048);
  expected.insert(expected.end(), database.begin(), database.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(log.at(winutil::INFO), std::vector<std::string>{"Backing up 2048 sectors of the LDM database"});
}

TEST_F(DiskTest, NoSignatureGivesNoSectorsAndIsReadAgain) {
  std::vector<std::uint8_t> image(512 * 64, 0);
  const auto disk = diskWith(machine, image);
  // An all-zero image has no partition table, and the empty result is not kept, so the second call
  // reads and warns again.
  EXPECT_TRUE(disk->getSectors().empty());
  EXPECT_EQ(log.at(winutil::WARN), std::vector<std::string>{"No partition table exists on Disk 0"});
  EXPECT_TRUE(disk->getSectors().empty());
  EXPECT_EQ(log.at(winutil::WARN).size(), 2u);
}

TEST_F(DiskTest, ShortAndFailedSectorReads) {
  std::vector<std::uint8_t> image(512 * 64, 0);
  writeTable(image, 0, {{7, 32, 10}});
  const auto disk = diskWith(machine, image);
  // Reads at byte 2560, which is LBA 5 among the 32 gap sectors, return only 100 of 512 bytes, and
  // the message prints that byte offset as its "sector".
  machine.storage().shortReadAt("\\\\.\\PHYSICALDRIVE0", 512 * 5, 100);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSectors(); }),
                         "Error reading partition table for Disk (sector 2560).  (Expected,Read)=(512,100) ("));
  // A refused open fails on the very first sector with nothing read, and the message carries code
  // 5 and the system text.
  machine.storage().fail("\\\\.\\PHYSICALDRIVE0", "open", err::AccessDenied);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSectors(); }),
                         "Error reading partition table for Disk (sector 0).  (Expected,Read)=(512,0) (5): "
                         "Access is denied.\r\n ("));
  // The 32 sectors are LBAs 0 to 31, before the partition at 32, which shows that the failed calls
  // cached nothing.
  EXPECT_EQ(disk->getSectors().size(), 32u);  // a later call reads again
}

TEST_F(DiskTest, FourKiBSectorDiskIsRefusedClearly) {
  std::vector<std::uint8_t> image(4096 * 16, 0);
  writeTable(image, 0, {{7, 8, 10}});
  const auto disk = diskWith(machine, image, 4096);
  // Table reads stay at 512 bytes, so on a 4096-byte-sector disk the first read fails with code 87
  // and no bytes read.
  EXPECT_TRUE(startsWith(failureOf([&] { disk->getSectors(); }),
                         "Error reading partition table for Disk (sector 0).  (Expected,Read)=(512,0) (87): "));
}

TEST_F(DiskTest, WriteSectorsAtTheirOffsets) {
  const auto disk = diskWith(machine, std::vector<std::uint8_t>(512 * 64, 0));
  std::vector<std::shared_ptr<winutil::NetSector>> sectors;
  // The sectors go in out of LBA order, each filled with lba + 1, and each lands at its own
  // offset; LBA 1, at byte 512, stays zero.
  for (std::uint64_t lba : {5, 0, 63}) {
    auto s = std::make_shared<winutil::NetSector>(512, lba * 512);
    std::fill(s->getBuffer(), s->getBuffer() + 512, static_cast<std::uint8_t>(lba + 1));
    sectors.push_back(s);
  }
  disk->writeSectors(sectors);
  const auto bytes = machine.storage().bytes("\\\\.\\PHYSICALDRIVE0");
  for (std::uint64_t lba : {5, 0, 63}) EXPECT_EQ(bytes[lba * 512 + 17], lba + 1) << lba;
  EXPECT_EQ(bytes[512], 0);

  // An empty list writes nothing and does not throw.
  disk->writeSectors({});
  machine.storage().fail("\\\\.\\PHYSICALDRIVE0", "write", err::IoDevice);
  // The failed write names 2560, the offset of LBA 5, which is the first sector in the list.
  EXPECT_TRUE(startsWith(failureOf([&] { disk->writeSectors(sectors); }),
                         "Error writing partition table for Disk (sector 2560). (1117): "));
  // A write on the unbuffered handle of a size that is not whole sectors.
  auto odd = std::make_shared<winutil::NetSector>(100, 0);
  EXPECT_TRUE(startsWith(failureOf([&] { disk->writeSectors({odd}); }),
                         "Error writing partition table for Disk (sector 0). (87): "));
}

TEST(SectorText, DiagnosticForms) {
  winutil::NetSector s(512, 1024);
  EXPECT_EQ(s.toString(), "Sector at offset: 1024\n\tsectorSize (512)\n");
  std::uint8_t entry[16] = {0x80, 1, 1, 0, 5, 0xFE, 0xFF, 0xFF, 10, 0, 0, 0, 20, 0, 0, 0};
  // The third argument is added to the relative sector, which is read little-endian from bytes 8
  // to 11 of the entry. This gives startingOffsetBytes = (100 + 10) × 512 = 56320, and sysInd 5
  // gives isextended 1.
  winutil::Partition p(entry, 512, 100, 7);
  EXPECT_EQ(p.toString(),
            "\tbootInd (128)\n\tsysInd (5)\n\trelativeSector (10)\n\tnumberSectors (20)\n"
            "\tstartingOffsetBytes (56320)\n\tisextended (1)\n");
  // A size of -1 makes construction throw the allocation message.
  EXPECT_TRUE(startsWith(failureOf([] { winutil::NetSector bad(-1, 0); }), "failed to allocate memory ("));
}

// ---- partition device IDs

class PartitionIdTest : public DiskTest {
 protected:
  void SetUp() override {
    auto entry = [](std::uint64_t offset, std::uint64_t length, std::uint8_t type) {
      platform::LayoutEntry e;
      e.offset = offset;
      e.length = length;
      e.type = type;
      return e;
    };
    FakeDisk d = fixedDisk();
    // The offsets and lengths are in MiB. Going by the expectations below, only the type-7 entries
    // are numbered: 0 at 1 MiB, 1 at 30 MiB and 2 at 40 MiB.
    d.layout.entries = {entry(1 << 20, 5 << 20, 7), entry(10 << 20, 50 << 20, 5),
                        entry(11 << 20, 9 << 20, 0x85), entry(30 << 20, 7 << 20, 7),
                        entry(40 << 20, 2 << 20, 7)};
    machine.storage().addDisk(0, d);
    FakeVolume v;
    v.guidPath = "\\\\?\\Volume{p1}\\";
    // The one volume has a single extent, on disk 0 at 30 MiB, running for 7 MiB.
    v.extents = {{0, 30 << 20, 7 << 20}};
    machine.storage().addVolume(v);
  }
};

TEST_F(PartitionIdTest, ResolvesToTheMountedVolume) {
  std::string device;
  std::uint64_t offset = 99, length = 0;
  // Partition 1 is the 30 MiB entry that the volume covers. The result is the volume path without
  // its trailing backslash, an offset overwritten from 99 to 0, and the extent length.
  winutil::Disk::getPhysicalPartitionForDeviceIDWithDisk("Disk 0 Partition 1", device, offset, length);
  EXPECT_EQ(device, "\\\\?\\Volume{p1}");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 7u << 20);
}

TEST_F(PartitionIdTest, Failures) {
  struct Case {
    std::string id;
    std::string error;
  };
  // A name that does not parse, a huge or absent disk number, or an index past the three numbered
  // entries gives "Could not find <id>". An index that exists but has no mounted volume gives
  // "Could not find partition: <id>".
  const std::vector<Case> cases = {
      {"\\\\?\\Volume{p1}", "Could not find \\\\?\\Volume{p1} ("},
      {"Disk Partition 1", "Could not find Disk Partition 1 ("},
      {"Disk 0 Partition", "Could not find Disk 0 Partition ("},
      {"Disk 0 Partition x1", "Could not find Disk 0 Partition x1 ("},
      {"Disk 99999999999 Partition 0", "Could not find Disk 99999999999 Partition 0 ("},
      {"Disk 3 Partition 0", "Could not find Disk 3 Partition 0 ("},
      {"Disk 0 Partition 3", "Could not find Disk 0 Partition 3 ("},
      {"Disk 0 Partition 2", "Could not find partition: Disk 0 Partition 2 ("},
      {"Disk 0 Partition 0", "Could not find partition: Disk 0 Partition 0 ("},
  };
  for (const auto& c : cases) {
    std::string device;
    std::uint64_t offset = 0, length = 0;
    EXPECT_TRUE(startsWith(
        failureOf([&] { winutil::Disk::getPhysicalPartitionForDeviceIDWithDisk(c.id, device, offset, length); }),
        c.error))
        << c.id;
  }
}

TEST_F(PartitionIdTest, UnopenableVolumeEndsTheSearch) {
  // A volume whose open fails makes the lookup throw "Unable to open disk" with code 5.
  machine.storage().fail("\\\\?\\Volume{p1}", "open", err::AccessDenied);
  std::string device;
  std::uint64_t offset = 0, length = 0;
  EXPECT_TRUE(startsWith(
      failureOf([&] { winutil::Disk::getPhysicalPartitionForDeviceIDWithDisk("Disk 0 Partition 1", device, offset, length); }),
      "Unable to open disk \\\\?\\Volume{p1} (5): "));
}

}  // namespace
