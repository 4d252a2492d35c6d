// Physical disks and their partition-table sectors on disk images made by kmachine.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/volume/image_machine.h"
#include "tests/volume/image_suite.h"
#include "tests/volume/log_capture.h"
#include "tests/winutil/failure_text.h"
#include "winutil/disk.h"
#include "winutil/exceptions.h"

namespace {

using testutil::failureOf;
using testutil::ImageMachine;

std::vector<std::uint64_t> offsets(const std::vector<std::shared_ptr<winutil::DiskSector>>& sectors) {
  std::vector<std::uint64_t> out;
  // Byte offsets of the sectors, in the order the disk returned them.
  for (const auto& s : sectors) out.push_back(s->getOffset());
  return out;
}

// The 512 bytes of an image at a byte offset, read straight from the file.
std::vector<std::uint8_t> imageSector(const std::filesystem::path& p, std::uint64_t offset) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> out(512);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A read past the end shortens the result, so a sector beyond the image cannot match.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

bool matchesImage(const std::filesystem::path& p, const winutil::Sector& s) {
  // Compares exactly 512 bytes of the sector's buffer with the image file.
  return imageSector(p, s.getOffset()) == std::vector<std::uint8_t>(s.getBuffer(), s.getBuffer() + 512);
}

class DiskImageTest : public testutil::ImageSuite<DiskImageTest> {
 public:
  static void build(ImageMachine& m) {
    // Disk 0 has MBR partitions whose starts the tests read back as 2048, 30064, 40100 and 50100;
    // disk 2 is GPT, disk 3 removable, and disk 4 uses 4096-byte sectors; no disk 1 is added.
    m.kmachine("disk add 0 --size 64M");
    m.kmachine("disk mbr 0 7:2048:20480 5:30000:60000 --extended 7:30064:10000 7:40100:10000 7:50100:10000");
    m.kmachine("disk add 2 --size 32M");
    m.kmachine("disk gpt 2 2048:20480");
    m.kmachine("disk add 3 --size 16M --removable");
    m.kmachine("disk add 4 --size 16M --sector 4096");
    m.kmachine("disk mbr 4 7:256:1024");
  }

 protected:
  testutil::LogCapture log;
};

TEST_F(DiskImageTest, EnumerationAndSize) {
  std::vector<std::string> ids;
  std::vector<std::uint64_t> sizes;
  for (const auto& d : winutil::Disk::getAllDisks()) {
    ids.push_back(d->getID());
    sizes.push_back(d->getSize());
  }
  // Disk 3 is left out because it is removable and logs a warning.
  EXPECT_EQ(ids, (std::vector<std::string>{"Disk 0", "Disk 2", "Disk 4"}));
  // n << 20 is n MiB.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{64u << 20, 32u << 20, 16u << 20}));
  EXPECT_EQ(log.at(winutil::WARN), std::vector<std::string>{"Skipping disk 3 since it is removable"});
  EXPECT_EQ(winutil::Disk::getDiskWithID("Disk 4")->getBytesPerSector(), 4096u);
}

TEST_F(DiskImageTest, SectorsOfAnMbrDiskWithAnExtendedChain) {
  const auto disk = winutil::Disk::getDiskWithID("Disk 0");
  std::vector<std::uint64_t> expected;
  // First come all sectors before the first partition at 2048, then one sector for each
  // extended-chain record.
  for (std::uint64_t lba = 0; lba < 2048; ++lba) expected.push_back(lba * 512);
  // The records sit at the extended partition's start and one sector before the second and third
  // logical partitions.
  for (std::uint64_t lba : {30000, 40099, 50099}) expected.push_back(lba * 512);
  const auto sectors = disk->getSectors();
  EXPECT_EQ(offsets(sectors), expected);
  for (const auto& s : sectors) EXPECT_TRUE(matchesImage(machine->diskImage(0), *s)) << s->getOffset();
  std::vector<std::uint64_t> starts;
  // The extended container at 30000 is not listed; only the primary and the three logical
  // partitions are.
  for (const auto& p : disk->getPartitions()) starts.push_back(p->getStartingOffsetBytes() / 512);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{2048, 30064, 40100, 50100}));
}

TEST_F(DiskImageTest, GptDiskGivesItsProtectiveBootRecord) {
  const auto disk = winutil::Disk::getDiskWithID("Disk 2");
  const auto sectors = disk->getSectors();
  // Only sector 0 is read for the GPT disk, and its one partition entry has system indicator 0xEE
  // starting at relative sector 1.
  ASSERT_EQ(offsets(sectors), std::vector<std::uint64_t>{0});
  ASSERT_EQ(disk->getPartitions().size(), 1u);
  EXPECT_EQ(disk->getPartitions()[0]->getSysInd(), 0xEEu);
  EXPECT_EQ(disk->getPartitions()[0]->getRelativeSector(), 1u);
}

TEST_F(DiskImageTest, FourKiBSectorDiskIsRefused) {
  const auto disk = winutil::Disk::getDiskWithID("Disk 4");
  // Reading 512 bytes from a 4096-byte-sector disk gets nothing, and the message reports the
  // expected and read counts and the platform error.
  const std::string e = failureOf([&] { disk->getSectors(); });
  EXPECT_EQ(e.rfind("Error reading partition table for Disk (sector 0).  (Expected,Read)=(512,0) (87): ", 0), 0u) << e;
}

TEST_F(DiskImageTest, PartitionIdResolvesToItsVolume) {
  std::string device;
  // offset starts at 1, so the check for 0 proves it was written.
  std::uint64_t offset = 1, length = 0;
  // Partition 2 of Disk 0 is the logical partition at 40100, 10000 sectors long; the call returns
  // its volume device and the offset within that volume.
  winutil::Disk::getPhysicalPartitionForDeviceIDWithDisk("Disk 0 Partition 2", device, offset, length);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 10000u * 512);
  const std::string listed = machine->kmachine("vol list");
  // The volume list must show the same device with that length and a single extent at the
  // partition's byte offset on disk 0.
  EXPECT_NE(listed.find(device + "\\ fixed length=5120000 extents=0:" + std::to_string(40100ull * 512) + ":5120000"),
            std::string::npos)
      << device << "\n" << listed;
}

TEST(DiskImageWrite, SectorsLandAtTheirOffsets) {
  ImageMachine m;
  m.kmachine("disk add 0 --size 8M");
  m.activate();
  const auto disk = winutil::Disk::getDiskWithID("Disk 0");
  std::vector<std::shared_ptr<winutil::NetSector>> sectors;
  for (std::uint64_t lba : {0, 7, 2047}) {
    auto s = std::make_shared<winutil::NetSector>(512, lba * 512);
    // Each sector's bytes start at its LBA and count up, wrapping at 256, so no two written
    // sectors share content.
    for (int i = 0; i < 512; ++i) s->getBuffer()[i] = static_cast<std::uint8_t>(lba + i);
    sectors.push_back(s);
  }
  disk->writeSectors(sectors);
  for (const auto& s : sectors) EXPECT_TRUE(matchesImage(m.diskImage(0), *s)) << s->getOffset();
  // Sector 1 was not written and stays zero, so the writes touch only their own offsets.
  EXPECT_EQ(imageSector(m.diskImage(0), 512), std::vector<std::uint8_t>(512, 0));
  EXPECT_FALSE(disk->updatePartitionTable());
}

}  // namespace
