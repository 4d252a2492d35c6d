/*
 * Unit tests for Volume and DiskVolume over a fake machine. Each test first describes volumes and
 * disks in machine.storage(), then builds a Volume or DiskVolume from a GUID path, or calls the
 * static enumerations, and checks names, geometry, bitmaps, blocks and error texts.
 * storage().fail(name, operation, error) makes one named operation of a device report a platform
 * error, and storage().opens() records each open so handles can be counted. DiskVolumeTest adds
 * partition layouts and volume extents; the "Disk N Partition M" IDs are derived from how the
 * extents line up with the layout entries.
 */
#include "volume/volume.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/volume/fake_machine.h"
#include "tests/winutil/failure_text.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/disk_volume.h"
#include "winutil/exceptions.h"

namespace {

using testutil::failureOf;
using testutil::startsWith;
using platform::fake::FakeDisk;
using platform::fake::FakeVolume;
namespace err = platform::err;

// Builds an NTFS volume whose GUID path ends in one backslash, with 512-byte sectors and 4 KiB
// clusters unless told otherwise.
FakeVolume ntfsVolume(const std::string& guid, std::uint64_t clusters, std::uint32_t clusterSize = 4096) {
  FakeVolume v;
  v.guidPath = "\\\\?\\Volume{" + guid + "}\\";
  v.ntfs = platform::NtfsGeometry{clusters, 512, clusterSize};
  return v;
}

// Widens byte by byte, which holds only for the ASCII names used here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class VolumeTest : public ::testing::Test {
 protected:
  testutil::FakeMachine machine;
};

TEST_F(VolumeTest, NamesAndFileSystem) {
  FakeVolume ntfs = ntfsVolume("aaaa", 100);
  FakeVolume fat = ntfsVolume("bbbb", 100);
  fat.fileSystem = "FAT32";
  // Without NTFS geometry, every geometry request on this volume fails.
  fat.ntfs.reset();
  machine.storage().addVolume(ntfs);
  machine.storage().addVolume(fat);

  // Extra trailing backslashes are dropped: the device name has none and the root path exactly
  // one. A plain Volume has an empty ID.
  Volume v(wide(ntfs.guidPath + "\\\\"));
  EXPECT_EQ(v.getDeviceName(), "\\\\?\\Volume{aaaa}");
  EXPECT_EQ(v.getRootPath(), "\\\\?\\Volume{aaaa}\\");
  EXPECT_EQ(v.getID(), "");

  Volume n(wide(ntfs.guidPath));
  EXPECT_EQ(n.getFileSystemType(), 4u);
  EXPECT_EQ(n.getDriveType(), 3u);
  Volume f(wide(fat.guidPath));
  EXPECT_EQ(f.getFileSystemType(), 0u);
  // The non-NTFS volume fails on the geometry request, and error 1 appears with its system text.
  EXPECT_TRUE(startsWith(failureOf([&] { f.getBlockCount(); }),
                         "Error getting device volume data (1): Incorrect function.\r\n ("));
}

TEST_F(VolumeTest, SnapshotDevicePassesAsNoRootDir) {
  machine.storage().addSnapshot("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
                                ntfsVolume("snap", 64));
  Volume v(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(v.getDriveType(), 1u);
  // The geometry comes from the snapshot's own record: 64 clusters of the default 4096 bytes.
  EXPECT_EQ(v.getBlockCount(), 64u);
  EXPECT_EQ(v.getBlockSize(), 4096u);
}

TEST_F(VolumeTest, RemovableDriveRefused) {
  FakeVolume usb = ntfsVolume("cccc", 10);
  usb.kind = platform::DriveKind::Removable;
  machine.storage().addVolume(usb);
  // Removable drives are rejected by the constructor itself, before any query, with the drive type
  // 2 in the message.
  EXPECT_TRUE(startsWith(failureOf([&] { Volume v(wide(usb.guidPath)); }),
                         "Drive type was not a fixed drive (2) ("));
}

TEST_F(VolumeTest, BitmapChunks) {
  // Cluster counts below one chunk, exactly one chunk, one bit past it, and two chunks plus a
  // partial byte test every boundary of the chunked read.
  for (std::uint64_t clusters : {std::uint64_t{10}, Volume::bitmapChunkBits, Volume::bitmapChunkBits + 1,
                                 2 * Volume::bitmapChunkBits + 13}) {
    // Each count gets a fresh machine, since every pass reuses the same GUID.
    testutil::FakeMachine fresh;
    FakeVolume v = ntfsVolume("dddd", clusters);
    // One bit per cluster, rounded up to whole bytes: 10 clusters take 2 bytes.
    v.bitmap.assign((clusters + 7) / 8, 0);
    // Every third cluster is marked in use.
    for (std::uint64_t k = 0; k < clusters; k += 3) v.bitmap[k / 8] |= std::uint8_t(1u << (k % 8));
    v.bitmap.back() |= 0x80;  // the last cluster is in use
    fresh.storage().addVolume(v);
    Volume vol(wide(v.guidPath));
    BlockMap map(vol.getBlockCount());
    vol.getBlockMap(map);
    EXPECT_EQ(map.getBitsUsed(), clusters);
    for (std::uint64_t k = 0; k < clusters; ++k)
      ASSERT_EQ(map.bit(k), k % 3 == 0 || (k / 8 == (clusters - 1) / 8 && k % 8 == 7)) << clusters << " " << k;
  }
}

TEST_F(VolumeTest, BitmapFailureNamesError) {
  FakeVolume v = ntfsVolume("eeee", 100);
  machine.storage().addVolume(v);
  // Only the allocation bitmap request fails, so construction still succeeds and getBlockMap
  // reports error 21.
  machine.storage().fail("\\\\?\\Volume{eeee}", "allocation", err::NotReady);
  Volume vol(wide(v.guidPath));
  BlockMap map(100);
  EXPECT_TRUE(startsWith(failureOf([&] { vol.getBlockMap(map); }),
                         "Failed to get block bitmap (21): The device is not ready.\r\n ("));
}

TEST_F(VolumeTest, GetBlockReadsThroughOneHandle) {
  FakeVolume v = ntfsVolume("ffff", 4, 512);
  // Four 512-byte clusters, each filled with its number plus one, so block 2 starts with 3 and
  // block 3 ends with 4.
  for (int k = 0; k < 2048; ++k) v.bytes.push_back(static_cast<std::uint8_t>(k / 512 + 1));
  machine.storage().addVolume(v);
  Volume vol(wide(v.guidPath));
  // Only opens made after construction are counted.
  const auto before = machine.storage().opens().size();
  auto b2 = vol.getBlock(2);
  auto b3 = vol.getBlock(3);
  EXPECT_EQ(b2->getBlockNumber(), 2u);
  EXPECT_EQ(b2->getLength(), 512u);
  EXPECT_EQ(b2->getData().data[0], 3);
  EXPECT_EQ(b3->getData().data[511], 4);
  // The first 16 bytes of the two blocks' digests must differ, since the blocks hold different
  // bytes.
  EXPECT_NE(std::vector<std::uint8_t>(b2->getDigest().data, b2->getDigest().data + 16),
            std::vector<std::uint8_t>(b3->getDigest().data, b3->getDigest().data + 16));
  // One read handle for every block, plus the geometry request.
  std::size_t sequential = 0;
  const auto opens = machine.storage().opens();
  for (std::size_t i = before; i < opens.size(); ++i) sequential += opens[i].flags.sequential ? 1 : 0;
  EXPECT_EQ(sequential, 1u);
  // Two blocks read through one sequential handle plus one open for the geometry: a handle per
  // block would give three or more.
  EXPECT_EQ(opens.size() - before, 2u);
}

TEST_F(VolumeTest, ClusterOf64KiBIsTooLarge) {
  FakeVolume v = ntfsVolume("abab", 4, 65536);
  machine.storage().addVolume(v);
  Volume vol(wide(v.guidPath));
  // A 64 KiB cluster passes construction and fails only when a block is read.
  EXPECT_TRUE(startsWith(failureOf([&] { vol.getBlock(0); }), "Block size too large ("));
}

TEST_F(VolumeTest, CapacityAndOpenFailure) {
  FakeVolume v = ntfsVolume("cdcd", 4);
  v.length = 123456789;
  machine.storage().addVolume(v);
  Volume vol(wide(v.guidPath));
  EXPECT_EQ(vol.getCapacityBytes(), 123456789u);
  machine.storage().fail("\\\\?\\Volume{cdcd}", "length", err::IoDevice);
  // The length request fails with 1117 while the open still succeeds.
  EXPECT_TRUE(startsWith(failureOf([&] { vol.getCapacityBytes(); }), "Failed to get length information (1117): "));
  machine.storage().fail("\\\\?\\Volume{cdcd}", "open", err::AccessDenied);
  // Capacity was read once already and the open failure still surfaces, so getCapacityBytes opens
  // the device on every call.
  EXPECT_TRUE(startsWith(failureOf([&] { vol.getCapacityBytes(); }),
                         "Failed to open device \\\\?\\Volume{cdcd} for reading (5): Access is denied.\r\n ("));
}

TEST_F(VolumeTest, DriveLetterPath) {
  FakeVolume c = ntfsVolume("c0c0", 4);
  c.mountPoints = {"C:\\"};
  FakeVolume folder = ntfsVolume("f0f0", 4);
  folder.mountPoints = {"C:\\mnt\\data\\"};
  FakeVolume e = ntfsVolume("e0e0", 4);
  e.mountPoints = {"E:\\", "F:\\"};
  for (const auto& v : {c, folder, e}) machine.storage().addVolume(v);
  EXPECT_EQ(Volume(wide(c.guidPath)).getDriveLetterPath(), "C:\\");
  EXPECT_EQ(Volume(wide(e.guidPath)).getDriveLetterPath(), "E:\\");
  EXPECT_EQ(Volume(wide(folder.guidPath)).getDriveLetterPath(), "");
  // The GUID name without its trailing backslash finds none of the mount points here.
  EXPECT_EQ(Volume(wide("\\\\?\\Volume{c0c0}")).getDriveLetterPath(), "");
}

// ---- DiskVolume

platform::LayoutEntry entry(std::uint64_t offset, std::uint64_t length, std::uint8_t type) {
  platform::LayoutEntry e;
  e.offset = offset;
  e.length = length;
  e.type = type;
  return e;
}

// 1 << 20 fits in int, so the product is formed only after conversion to the 64-bit constant.
constexpr std::uint64_t MiB = 1 << 20;

class DiskVolumeTest : public VolumeTest {
 protected:
  void SetUp() override {
    FakeDisk disk0;
    // Boot record: primary, extended container, empty, primary; then two
    // extended records, each a logical partition and a link.
    disk0.layout.entries = {entry(1 * MiB, 10 * MiB, 7),  entry(20 * MiB, 40 * MiB, 5),
                            entry(0, 0, 0),               entry(70 * MiB, 5 * MiB, 7),
                            entry(21 * MiB, 9 * MiB, 7),  entry(30 * MiB, 20 * MiB, 5),
                            entry(0, 0, 0),               entry(0, 0, 0),
                            entry(31 * MiB, 19 * MiB, 7), entry(0, 0, 0),
                            entry(0, 0, 0),               entry(0, 0, 0)};
    machine.storage().addDisk(0, disk0);
    FakeDisk disk1;
    // The 0x85 entry is not numbered: d1 at 2 MiB becomes Disk 1 Partition 0.
    disk1.layout.entries = {entry(1 * MiB, 8 * MiB, 0x85), entry(2 * MiB, 7 * MiB, 7)};
    machine.storage().addDisk(1, disk1);

    // Each extent is disk, byte offset, length. A volume gets a partition ID when its extent
    // matches a layout entry on that disk.
    add("p0", {{0, 1 * MiB, 10 * MiB}});
    add("p3", {{0, 70 * MiB, 5 * MiB}});
    add("l1", {{0, 21 * MiB, 9 * MiB}});
    add("l2", {{0, 31 * MiB, 19 * MiB}});
    add("d1", {{1, 2 * MiB, 7 * MiB}});
    // Two extents on two disks can match no single partition, so span keeps its GUID path.
    add("span", {{0, 80 * MiB, 1 * MiB}, {1, 9 * MiB, 1 * MiB}});
    // 11 MiB at the start of p0's entry does not match its 10 MiB length, so nomatch also keeps
    // its GUID path.
    add("nomatch", {{0, 1 * MiB, 11 * MiB}});
  }
  void add(const std::string& guid, std::vector<platform::Extent> extents) {
    FakeVolume v = ntfsVolume(guid, 10);
    v.extents = std::move(extents);
    machine.storage().addVolume(v);
  }
  static std::vector<std::string> ids(const std::vector<std::shared_ptr<DiskVolume>>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v->getID());
    return out;
  }
};

TEST_F(DiskVolumeTest, DeviceIdsCountOnlyRealPartitions) {
  const auto all = DiskVolume::getAllDiskVolumes();
  // The empty entry, both containers and the link are skipped, so disk 0 numbers only p0, p3, l1
  // and l2.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"Disk 0 Partition 0", "Disk 0 Partition 1",
                                                "Disk 0 Partition 2", "Disk 0 Partition 3",
                                                "Disk 1 Partition 0", "\\\\?\\Volume{span}",
                                                "\\\\?\\Volume{nomatch}"}));
  EXPECT_EQ(all[2]->getDiskNumber(), 0);
  EXPECT_EQ(all[2]->getPartitionIndex(), 2);
  // 9999 is the disk number of volumes left with a GUID ID, and such volumes report partition
  // index 0.
  EXPECT_EQ(all[5]->getDiskNumber(), 9999);
  EXPECT_EQ(all[5]->getPartitionIndex(), 0);
  EXPECT_EQ(ids(DiskVolume::getDiskVolumesOnDisk(9999)),
            (std::vector<std::string>{"\\\\?\\Volume{span}", "\\\\?\\Volume{nomatch}"}));
  EXPECT_EQ(ids(DiskVolume::getDiskVolumesOnDisk(1)), std::vector<std::string>{"Disk 1 Partition 0"});
}

TEST_F(DiskVolumeTest, UnreadableLayoutFallsBackToGuidPath) {
  // With disk 1's layout unreadable, d1 cannot be matched and falls back to its GUID name.
  machine.storage().fail("\\\\.\\PHYSICALDRIVE1", "layout", err::NotSupported);
  DiskVolume v(L"\\\\?\\Volume{d1}\\");
  EXPECT_EQ(v.getID(), "\\\\?\\Volume{d1}");
  EXPECT_EQ(v.getDiskNumber(), 9999);
}

TEST_F(DiskVolumeTest, LookupByIdIsExact) {
  EXPECT_EQ(DiskVolume::getDiskVolumesWithID("Disk 0 Partition 3")->getDeviceName(), "\\\\?\\Volume{l2}");
  // IDs are compared exactly, so a different case finds nothing.
  EXPECT_TRUE(startsWith(failureOf([] { DiskVolume::getDiskVolumesWithID("disk 0 partition 3"); }),
                         "Unable to find mounted logical disk: disk 0 partition 3 ("));
}

TEST_F(DiskVolumeTest, EnumerationSkipsUnreadableAndReportsFailures) {
  FakeVolume usb = ntfsVolume("usb", 10);
  usb.kind = platform::DriveKind::Removable;
  machine.storage().addVolume(usb);
  machine.storage().fail("\\\\?\\Volume{p3}", "extents", err::InvalidFunction);
  const auto all = ids(DiskVolume::getAllDiskVolumes());
  // The removable volume and p3, whose extents fail, are left out silently: 7 volumes minus p3.
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(std::count(all.begin(), all.end(), "Disk 0 Partition 1"), 0);

  machine.storage().fail("volumes", "next", err::IoDevice);
  // Failures while stepping or closing the enumeration propagate with their error codes.
  EXPECT_TRUE(startsWith(failureOf([] { DiskVolume::getAllDiskVolumes(); }), "Finding next volume failed (1117): "));
  machine.storage().fail("volumes", "closeEnum", err::InvalidHandle);
  EXPECT_TRUE(startsWith(failureOf([] { DiskVolume::getAllDiskVolumes(); }), "Closing volume enum failed (6): "));
  machine.storage().fail("volumes", "first", err::AccessDenied);
  // A failure to start the enumeration gives an empty list instead of an exception.
  EXPECT_TRUE(DiskVolume::getAllDiskVolumes().empty());
}

TEST_F(DiskVolumeTest, ExtentFailureRaises) {
  machine.storage().fail("\\\\?\\Volume{p0}", "extents", err::InvalidFunction);
  // Building one DiskVolume directly raises the extent failure, unlike enumeration, which skips
  // that volume.
  EXPECT_TRUE(startsWith(failureOf([] { DiskVolume v(L"\\\\?\\Volume{p0}\\"); }),
                         "Getting Volume extent information failed (1): Incorrect function.\r\n ("));
}

}  // namespace
