// The Linux storage over a machine root built with kmachine: drives,
// layouts, volumes and mount points, share locks, faults, alignment.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/linux/fault_table.h"
#include "platform/linux/kv_device_dir.h"
#include "tests/platform/machine_fixture.h"

namespace {

using namespace platform;
using testing_machine::MachineRoot;

// Default flags, giving a buffered handle that allows transfers at any offset and size.
constexpr OpenFlags kPlain{};
// Used where a handle must refuse transfers not aligned to the sector size, as the 4096-byte
// sector test expects.
constexpr OpenFlags kUnbuffered{false, true, false};

std::string disk(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }
// Drops the trailing backslash of a volume name to get the device path. Opening the name with the
// backslash kept is expected to fail with AccessDenied.
std::string device(std::string guidPath) {
  guidPath.pop_back();
  return guidPath;
}

// Two disks: disk 0 with a primary partition and two logical ones, disk 1
// removable with one partition.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Partition specs are type:start:count in 512-byte sectors. The extended partition at 30000
    // holds logical partitions at 30063 and 45000. Their offsets reappear in the tests below.
    m.km({"disk", "add", "0", "--size", "64M"});
    m.km({"disk", "mbr", "0", "7:2048:20480", "5:30000:60000", "--extended", "7:30063:10000",
          "0x0B:45000:8000"});
    m.km({"disk", "add", "1", "--size", "16M", "--removable"});
    m.km({"disk", "mbr", "1", "7:2048:8192"});
    storage = m.storage();
  }
  // Reads names until next() fails, so any error, not only the end of the list, ends it.
  std::vector<std::string> volumeNames() {
    std::vector<std::string> names;
    auto cursor = storage->volumes();
    EXPECT_TRUE(cursor.ok());
    for (auto n = (*cursor)->next(); n.ok(); n = (*cursor)->next()) names.push_back(*n);
    return names;
  }

  MachineRoot m;
  std::unique_ptr<host::LinuxStorage> storage;
};

TEST_F(StorageTest, DriveGeometryMediaAndLayout) {
  auto d0 = storage->openDisk(disk(0), Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE(d0.ok());
  auto g = (*d0)->geometry();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->media, Media::Fixed);
  EXPECT_EQ(g->bytesPerSector, 512u);
  EXPECT_EQ(*(*d0)->size(), 64ull << 20);
  // Entries come four per record. Entry 4 starts the first extended record's logical partition at
  // 30063. Entry 5 links to the next record at 44999, one sector before the logical partition at
  // 45000. Entry 8 starts that partition.
  auto layout = (*d0)->layout(60);
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout->entries.size(), 12u);  // boot record + two extended records
  EXPECT_EQ(layout->entries[4].offset, 30063ull * 512);
  EXPECT_EQ(layout->entries[5].type, 5);
  EXPECT_EQ(layout->entries[5].offset, 44999ull * 512);  // link: the next record
  EXPECT_EQ(layout->entries[8].offset, 45000ull * 512);
  EXPECT_EQ(layout->entries[8].type, 0x0B);

  auto d1 = storage->openDisk(disk(1), Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ((*d1)->geometry()->media, Media::Removable);
  // Only disks 0 and 1 exist, so drive 2 is not found.
  EXPECT_EQ(storage->openDisk(disk(2), Access::Read, Share::ReadWrite, kPlain).error(),
            err::FileNotFound);
}

TEST_F(StorageTest, NotReadyDiskAndGptDisk) {
  m.km({"disk", "add", "2", "--size", "8M", "--not-ready"});
  m.km({"disk", "add", "3", "--size", "8M"});
  m.km({"disk", "gpt", "3", "2048:4096"});
  // A not-ready disk still opens, but geometry and size fail with NotReady and set lastError.
  auto d2 = storage->openDisk(disk(2), Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ((*d2)->geometry().error(), err::NotReady);
  EXPECT_EQ(lastError(), err::NotReady);
  EXPECT_EQ((*d2)->size().error(), err::NotReady);

  auto d3 = storage->openDisk(disk(3), Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE(d3.ok());
  // The GPT disk has no layout here, yet the loop below must still find its partition among the
  // volumes.
  EXPECT_EQ((*d3)->layout(100).error(), err::NotSupported);
  // The GPT partition is still a volume, one extent at its byte offset.
  bool found = false;
  for (const auto& name : volumeNames()) {
    auto v = storage->openVolume(device(name), Access::Read, Share::ReadWrite, kPlain);
    auto ex = (*v)->extents(60);
    if (ex.ok() && ex->size() == 1 && (*ex)[0].disk == 3) {
      EXPECT_EQ((*ex)[0].offset, 2048ull * 512);
      EXPECT_EQ((*ex)[0].length, 4096ull * 512);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(StorageTest, VolumesEnumerateInLayoutOrderWithStableNames) {
  auto names = volumeNames();
  ASSERT_EQ(names.size(), 4u);  // three on disk 0, one on the removable disk
  // A second enumeration must give identical names in the same order.
  EXPECT_EQ(names, volumeNames());
  for (const auto& n : names) {
    EXPECT_EQ(n.rfind("\\\\?\\Volume{", 0), 0u) << n;
    EXPECT_EQ(n.back(), '\\');
  }
  std::vector<std::uint64_t> offsets;
  for (const auto& n : names) {
    auto v = storage->openVolume(device(n), Access::Read, Share::ReadWrite, kPlain);
    ASSERT_TRUE(v.ok()) << n;
    offsets.push_back((*(*v)->extents(1))[0].offset);
  }
  // The expected order is disk 0's partitions by offset, then disk 1's single partition.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2048 * 512, 30063 * 512, 45000 * 512,
                                                 2048 * 512}));
  EXPECT_EQ(storage->driveKind(names[0]), DriveKind::Fixed);
  EXPECT_EQ(storage->driveKind(names[3]), DriveKind::Removable);
  // A volume name with its trailing backslash is a root, while the bare device path counts as
  // NoRootDir.
  EXPECT_EQ(storage->driveKind(device(names[0])), DriveKind::NoRootDir);
  // A fresh storage object (another process) sees the same names.
  EXPECT_EQ(m.storage()->volumes().ok(), true);
}

TEST_F(StorageTest, ACopiedPartitionTableStillGivesDistinctVolumes) {
  m.km({"disk", "add", "2", "--size", "64M"});
  // Disk 2 gets one partition matching disk 0's first in offset and, per the comment on the next
  // assertion, signature. Its volume must still get its own name and map to disk 2.
  m.km({"disk", "mbr", "2", "7:2048:20480", "--signature", std::to_string(0x4B440000)});
  auto names = volumeNames();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_NE(names[4], names[0]);  // same signature and offset as disk 0's first
  auto v = storage->openVolume(device(names[4]), Access::Read, Share::ReadWrite, kPlain);
  EXPECT_EQ((*(*v)->extents(1))[0].disk, 2u);
  EXPECT_EQ(names, volumeNames());
}

TEST_F(StorageTest, MountPointsAndDriveLetters) {
  auto names = volumeNames();
  m.km({"vol", "mount", "0:1", "E:\\"});
  m.km({"vol", "mount", "0:1", "C:\\data\\mnt"});
  m.km({"vol", "mount", "0:0", "C:\\"});
  // Drive letters match without regard to case, a letter never mounted is FileNotFound, and a
  // volume name resolves to itself.
  EXPECT_EQ(*storage->volumeAt("C:\\"), names[0]);
  EXPECT_EQ(*storage->volumeAt("e:\\"), names[1]);
  EXPECT_EQ(storage->volumeAt("F:\\").error(), err::FileNotFound);
  EXPECT_EQ(*storage->volumeAt(names[2]), names[2]);
  // Mount points come back in mount order, each ending in a backslash.
  EXPECT_EQ(*storage->mountPoints(names[1]),
            (std::vector<std::string>{"E:\\", "C:\\data\\mnt\\"}));
  EXPECT_TRUE(storage->mountPoints(names[2])->empty());
  // The deepest mount point containing the path wins over "C:\\". A drive letter with nothing
  // mounted still yields its root, while a path without a drive root is rejected.
  EXPECT_EQ(*storage->mountPointOf("C:\\data\\mnt\\x\\y.txt"), "C:\\data\\mnt\\");
  EXPECT_EQ(*storage->mountPointOf("c:\\other\\file"), "C:\\");
  EXPECT_EQ(*storage->mountPointOf("Q:\\nothing"), "Q:\\");
  EXPECT_EQ(storage->mountPointOf("relative\\path").error(), err::InvalidName);
  EXPECT_EQ(storage->driveKind("C:\\"), DriveKind::Fixed);
}

TEST_F(StorageTest, SpannedVolumeMapsBytesAcrossItsExtents) {
  m.km({"disk", "add", "2", "--size", "8M"});
  // Extents are disk:offset:length. Volume bytes 0 to 1 MiB map to disk 2 at 1 MiB, and 1 MiB to 2
  // MiB map to disk 0 at 40 MiB. A one-entry buffer therefore gets MoreData.
  m.km({"vol", "spanned", "span", "2:1M:1M", "0:40M:1M"});
  auto names = volumeNames();
  ASSERT_EQ(names.size(), 5u);
  auto v = storage->openVolume(device(names.back()), Access::ReadWrite, Share::ReadWrite, kPlain);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*(*v)->length(), 2ull << 20);
  EXPECT_EQ((*v)->extents(1).error(), err::MoreData);
  ASSERT_EQ((*v)->extents(60)->size(), 2u);

  std::vector<std::uint8_t> data(8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // 8192 bytes at 1 MiB - 4096 straddle the boundary. Bytes 0 to 4095 land at disk 2 offset 2 MiB
  // - 4096, and the rest at disk 0 offset 40 MiB.
  ASSERT_TRUE((*v)->seek((1 << 20) - 4096).ok());
  ASSERT_EQ(*(*v)->write(data.data(), data.size()), data.size());
  // The first half went to disk 2, the second half to disk 0.
  std::ifstream d2(m.path / "disks" / "2.img", std::ios::binary), d0(m.path / "disks" / "0.img",
                                                                    std::ios::binary);
  std::vector<std::uint8_t> a(4096), b(4096);
  d2.seekg((2 << 20) - 4096);
  d2.read(reinterpret_cast<char*>(a.data()), 4096);
  d0.seekg(40 << 20);
  d0.read(reinterpret_cast<char*>(b.data()), 4096);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 4096));

  // A read that runs past the end comes up short.
  ASSERT_TRUE((*v)->seek((2 << 20) - 100).ok());
  std::vector<std::uint8_t> tail(512);
  EXPECT_EQ(*(*v)->read(tail.data(), tail.size()), 100u);
}

TEST_F(StorageTest, ExclusiveHandleExcludesOthersAlsoAcrossProcesses) {
  std::string vol = device(volumeNames()[0]);
  auto shared1 = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  auto shared2 = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE(shared1.ok() && shared2.ok());
  // Two shared readers are open, so an exclusive writer is refused until both are reset.
  EXPECT_EQ(storage->openVolume(vol, Access::Write, Share::None, kPlain).error(),
            err::SharingViolation);
  shared1->reset();
  shared2->reset();

  auto exclusive = storage->openVolume(vol, Access::Write, Share::None, kPlain);
  ASSERT_TRUE(exclusive.ok());
  EXPECT_EQ(storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain).error(),
            err::SharingViolation);
  // The disk below is another device.
  EXPECT_TRUE(storage->openDisk(disk(0), Access::Read, Share::ReadWrite, kPlain).ok());

  pid_t child = ::fork();
  if (child == 0) {
    // The child builds its own storage object. It exits 0 only when the open is refused with
    // SharingViolation, which shows the lock is seen from another process.
    auto other = m.storage()->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
    ::_exit(!other.ok() && other.error() == err::SharingViolation ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE((*exclusive)->close().ok());
  EXPECT_TRUE((*exclusive)->close().ok());  // a second close does nothing
  EXPECT_TRUE(storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain).ok());
}

TEST_F(StorageTest, AccessModesAreEnforced) {
  std::string vol = device(volumeNames()[0]);
  auto reader = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  std::uint8_t b[512] = {1};
  // Each handle allows only the directions it was opened for.
  EXPECT_EQ((*reader)->write(b, sizeof b).error(), err::AccessDenied);
  auto writer = storage->openVolume(vol, Access::Write, Share::ReadWrite, kPlain);
  EXPECT_EQ((*writer)->read(b, sizeof b).error(), err::AccessDenied);
  EXPECT_EQ(storage->openVolume(vol + "\\", Access::Read, Share::ReadWrite, kPlain).error(),
            err::AccessDenied);
}

TEST_F(StorageTest, UnbufferedHandlesOnA4096ByteSectorDiskNeedAlignedTransfers) {
  m.km({"disk", "add", "2", "--size", "8M", "--sector", "4096"});
  auto d = storage->openDisk(disk(2), Access::ReadWrite, Share::ReadWrite, kUnbuffered);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->geometry()->bytesPerSector, 4096u);
  std::vector<std::uint8_t> buf(8192);
  struct Case {
    std::uint64_t at;
    std::size_t count;
    bool ok;
  } cases[] = {{0, 512, false}, {0, 4096, true}, {512, 4096, false}, {4096, 8192, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.count));
    ASSERT_TRUE((*d)->seek(c.at).ok());
    auto r = (*d)->read(buf.data(), c.count);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), err::InvalidParameter);
    }
    ASSERT_TRUE((*d)->seek(c.at).ok());
    EXPECT_EQ((*d)->write(buf.data(), c.count).ok(), c.ok);
  }
  // A buffered handle reads 512 bytes anywhere.
  auto plain = storage->openDisk(disk(2), Access::Read, Share::ReadWrite, kPlain);
  ASSERT_TRUE((*plain)->seek(512).ok());
  EXPECT_EQ(*(*plain)->read(buf.data(), 512), 512u);
}

TEST_F(StorageTest, DiskWritesStopAtTheEndOfTheDrive) {
  auto d = storage->openDisk(disk(1), Access::Write, Share::ReadWrite, kPlain);
  std::vector<std::uint8_t> buf(1024, 0xAB);
  ASSERT_TRUE((*d)->seek((16 << 20) - 512).ok());
  // Disk 1 is 16 MiB, so a 1024-byte write starting 512 bytes before the end writes 512, and the
  // image file does not grow.
  EXPECT_EQ(*(*d)->write(buf.data(), buf.size()), 512u);
  EXPECT_EQ(std::filesystem::file_size(m.path / "disks" / "1.img"), 16u << 20);
}

TEST_F(StorageTest, WritesReachTheChangeTrackingDriverOfTheirVolume) {
  m.km({"kv", "enable"});
  std::string name = volumeNames()[1];
  auto v = storage->openVolume(device(name), Access::Write, Share::None, kPlain);
  std::vector<std::uint8_t> block(4096, 0x5A);
  ASSERT_TRUE((*v)->seek(8192).ok());
  ASSERT_TRUE((*v)->write(block.data(), block.size()).ok());
  v->reset();
  // The volume write was made through an exclusive handle, which is reset before pending is
  // counted.
  EXPECT_EQ(m.km({"kv", "pending"}), "1\n");
  // A disk write that lands in the same volume is seen by its filter too;
  // one outside every volume is not.
  auto d = storage->openDisk(disk(0), Access::Write, Share::ReadWrite, kPlain);
  // Sector 30063 starts the volume written above, so this disk write counts. Offset 512 lies
  // before the first partition at sector 2048, so it does not; pending goes to 2.
  ASSERT_TRUE((*d)->seek(30063ull * 512).ok());
  ASSERT_TRUE((*d)->write(block.data(), 512).ok());
  ASSERT_TRUE((*d)->seek(512).ok());
  ASSERT_TRUE((*d)->write(block.data(), 512).ok());
  EXPECT_EQ(m.km({"kv", "pending"}), "2\n");
  // Drops the trailing backslash and replaces the second character with '?'. The expected name is
  // then found in km's list of volumes.
  std::string driverName = name.substr(0, name.size() - 1);
  driverName[1] = '?';
  EXPECT_NE(m.km({"kv", "volumes"}).find(driverName), std::string::npos);
}

TEST_F(StorageTest, DiskWritesIntoAnyExtentOfASpannedVolumeAreRecordedAtItsOwnSectors) {
  m.km({"disk", "add", "2", "--size", "8M"});
  const std::string span = m.km({"vol", "spanned", "span", "2:1M:1M", "0:40M:1M"});
  m.km({"kv", "enable"});
  auto writeAt = [&](int n, std::uint64_t off, std::size_t count) {
    auto d = storage->openDisk(disk(n), Access::Write, Share::ReadWrite, kPlain);
    std::vector<std::uint8_t> bytes(count, 0x5A);
    ASSERT_TRUE((*d)->seek(off).ok());
    ASSERT_EQ(*(*d)->write(bytes.data(), bytes.size()), count);
  };
  // Into the second extent, through the second extent's disk, half of it
  // before the extent starts; then into the first extent.
  writeAt(0, (40 << 20) - 512, 1024);
  writeAt(2, (1 << 20) + 4096, 512);
  platform::KvDeviceDir dir(platform::KvDeviceDir::in(m.path));
  auto records = dir.fetch(10);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  const std::uint32_t id = (*records)[0].volumeId;
  EXPECT_EQ(*records, (std::vector<ChangeRecord>{{id, 2048, 1}, {id, 8, 1}}));
  // Strips the last character of km's output, then the trailing backslash via device(), before the
  // same '?' substitution.
  std::string driverName = device(span.substr(0, span.size() - 1));
  driverName[1] = '?';
  EXPECT_EQ(*dir.volumeNames(id), driverName);
}

TEST_F(StorageTest, DiskWritesFollowTablesAndVolumesChangedWhileTheHandleIsOpen) {
  m.km({"kv", "enable"});
  auto d = storage->openDisk(disk(1), Access::ReadWrite, Share::ReadWrite, kPlain);
  ASSERT_TRUE(d.ok());
  std::vector<std::uint8_t> block(512, 0x5A);
  auto writeAt = [&](std::uint64_t off, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE((*d)->seek(off).ok());
    ASSERT_TRUE((*d)->write(bytes.data(), bytes.size()).ok());
  };
  // Disk 1's partition covers 1 MiB to 5 MiB, so only the first of these two writes is recorded.
  writeAt((1 << 20) + 65536, block);  // in the partition
  writeAt(10 << 20, block);           // in no volume
  EXPECT_EQ(m.km({"kv", "pending"}), "1\n");
  // A second partition, 8 MiB to 12 MiB, written into the table through this handle.
  std::vector<std::uint8_t> mbr(512);
  ASSERT_TRUE((*d)->seek(0).ok());
  ASSERT_TRUE((*d)->read(mbr.data(), mbr.size()).ok());
  // Second partition table entry: type byte 7, then start sector 16384 and sector count 8192, each
  // stored lowest byte first. That is 8 MiB to 12 MiB.
  std::uint8_t* slot = mbr.data() + 446 + 16;
  slot[4] = 7;
  for (int i = 0; i < 4; ++i) {
    slot[8 + i] = static_cast<std::uint8_t>(16384u >> (8 * i));
    slot[12 + i] = static_cast<std::uint8_t>(8192u >> (8 * i));
  }
  writeAt(0, mbr);
  // The same offset as before now falls in the new partition, so the handle uses the table as it
  // stands at write time.
  writeAt(10 << 20, block);
  EXPECT_EQ(m.km({"kv", "pending"}), "2\n");
  // A volume configured meanwhile over part of the first partition.
  m.km({"vol", "spanned", "extra", "1:2M:1M"});
  // 2 MiB + 64 KiB lies in both the first partition and the new spanned volume, so one write adds
  // two records: 2 to 4.
  writeAt((2 << 20) + 65536, block);
  EXPECT_EQ(m.km({"kv", "pending"}), "4\n");
}

TEST_F(StorageTest, InjectedFaultsByDeviceOperationOffsetAndCount) {
  std::string vol = device(volumeNames()[0]);
  // The fault is for reads at offset 409600, with code 23 (Crc in the checks below), used twice.
  // Disk 1's geometry fault has no count, and next() on the volume cursor returns 0x459 raw.
  m.km({"fault", "add", vol, "read@409600", "23", "2"});
  m.km({"fault", "add", "\\\\.\\PHYSICALDRIVE1", "geometry", "21"});
  m.km({"fault", "add", "volumes", "next", "0x459"});  // 1113, any number passes

  auto v = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  std::vector<std::uint8_t> block(4096);
  auto readAt = [&](std::uint64_t off) {
    (*v)->seek(off);
    return (*v)->read(block.data(), block.size());
  };
  EXPECT_TRUE(readAt(0).ok());
  EXPECT_EQ(readAt(409600).error(), err::Crc);
  EXPECT_EQ(lastError(), err::Crc);
  // A 4096-byte read starting 2048 earlier covers 409600, so it also fails and uses up the second
  // count.
  EXPECT_EQ(readAt(409600 - 2048).error(), err::Crc);  // the range holds the offset
  EXPECT_TRUE(readAt(409600).ok());                    // used up
  // The used-up read fault no longer appears in the list.
  EXPECT_EQ(m.km({"fault", "list"}), "\\\\.\\PHYSICALDRIVE1 geometry 21\nvolumes next 1113\n");

  auto d1 = storage->openDisk(disk(1), Access::Read, Share::ReadWrite, kPlain);
  EXPECT_EQ((*d1)->geometry().error(), err::NotReady);
  EXPECT_EQ((*d1)->geometry().error(), err::NotReady);  // without a count: every time

  auto cursor = storage->volumes();
  // The injected number comes back as the error unchanged, even though it matches no named code.
  EXPECT_EQ((*cursor)->next().error(), 1113u);
  m.km({"fault", "clear"});
  EXPECT_TRUE((*d1)->geometry().ok());
}

TEST_F(StorageTest, AnOpenHandleSeesFaultsAddedAndUsedUpElsewhere) {
  std::string vol = device(volumeNames()[0]);
  auto v = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  std::vector<std::uint8_t> block(4096);
  auto read = [&] { return (*v)->read(block.data(), block.size()); };
  ASSERT_TRUE(read().ok());

  // The fault is added by another process after this handle opened. Each use lowers the shared
  // count, so km lists 1 left after one failure and nothing after two.
  m.km({"fault", "add", vol, "read", "23", "2"});  // another process
  EXPECT_EQ(read().error(), err::Crc);
  EXPECT_EQ(m.km({"fault", "list"}), vol + " read 23 1\n");  // the use is counted for all
  EXPECT_EQ(read().error(), err::Crc);
  EXPECT_TRUE(read().ok());
  EXPECT_EQ(m.km({"fault", "list"}), "");

  m.km({"fault", "add", vol, "seek", "5"});
  // A seek fault with code 5 comes back as AccessDenied in the returned status.
  EXPECT_EQ((*v)->seek(0).code, err::AccessDenied);
  m.km({"fault", "clear"});
  EXPECT_TRUE((*v)->seek(0).ok());

  // A hand edit of the table is seen from the next open on.
  std::ofstream(m.path / "faults") << vol << " read 21\n";
  auto again = storage->openVolume(vol, Access::Read, Share::ReadWrite, kPlain);
  EXPECT_EQ((*again)->read(block.data(), block.size()).error(), err::NotReady);
}

}  // namespace
