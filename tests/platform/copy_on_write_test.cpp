// Copy-on-write snapshots: whatever writes the machine's bytes, a snapshot
// device reads the volume as it was when the snapshot was taken.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/linux/diff_area.h"
#include "tests/platform/machine_fixture.h"

namespace {

using namespace platform;
using testing_machine::MachineRoot;
using testing_machine::Snapshot;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t K = 1024;

std::string disk(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

// Writes `length` bytes from the start of an existing file without truncating it. Each byte is
// bits 16-23 of a linear congruential seed advanced once per byte, so a given seed always yields
// the same contents.
void fillRandom(const fs::path& file, std::uint64_t length, std::uint32_t seed) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  for (std::uint64_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    io.put(static_cast<char>(seed >> 16));
  }
}

// Disk 0 (8 MiB) holds partition volume P (2 MiB at 1 MiB); volume "span"
// is 300 KiB of disk 1 then the first 200 KiB of disk 0, so that its second
// extent starts inside a chunk. Every byte starts random.
class CopyOnWrite : public ::testing::Test {
 protected:
  // The images are filled before the table and the spanned volume are made, because the fill
  // covers offset 0 and would overwrite sector 0's table.
  void SetUp() override {
    m.km({"disk", "add", "0", "--size", "8M"});
    m.km({"disk", "add", "1", "--size", "4M"});
    fillRandom(m.path / "disks" / "0.img", 8 * K * K, 1);
    fillRandom(m.path / "disks" / "1.img", 4 * K * K, 2);
    m.km({"disk", "mbr", "0", "7:2048:4096"});
    m.km({"vol", "spanned", "span", "1:100K:300K", "0:0:200K"});
    storage = m.storage();
    partition = m.volumePath(0);
    span = m.volumePath(1);
  }

  // Drops the last character of a volume path; volumes are opened by that shorter name, while
  // Snapshot takes the full path.
  static std::string device(std::string guidPath) {
    guidPath.pop_back();
    return guidPath;
  }

  // Reads the whole volume in one read sized by its length. A failed open is recorded and gives an
  // empty vector, so the caller's comparison fails rather than crashing.
  Bytes readAll(const std::string& name) {
    auto v = storage->openVolume(name, Access::Read, Share::ReadWrite, {});
    if (!v) {
      ADD_FAILURE() << "cannot open " << name << ": " << v.error();
      return {};
    }
    Bytes all(static_cast<std::size_t>((*v)->length().value()));
    auto got = (*v)->read(all.data(), all.size());
    EXPECT_TRUE(got.ok()) << name << ": " << got.error();
    EXPECT_EQ(got.ok() ? *got : 0, all.size());
    return all;
  }

  // An ASSERT here returns only from this helper, not from the calling test, so the test's later
  // checks still run.
  template <class Handle>
  static void writeAt(Handle& h, std::uint64_t offset, std::size_t count, char fill) {
    const Bytes bytes(count, static_cast<std::uint8_t>(fill));
    ASSERT_TRUE(h->seek(offset).ok());
    auto r = h->write(bytes.data(), bytes.size());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(*r, count);
  }
  void writeVolume(const std::string& guidPath, std::uint64_t offset, std::size_t count, char fill) {
    auto v = storage->openVolume(device(guidPath), Access::ReadWrite, Share::ReadWrite, {});
    ASSERT_TRUE(v.ok()) << v.error();
    writeAt(*v, offset, count, fill);
  }
  void writeDisk(int n, std::uint64_t offset, std::size_t count, char fill) {
    auto d = storage->openDisk(disk(n), Access::ReadWrite, Share::ReadWrite, {});
    ASSERT_TRUE(d.ok()) << d.error();
    writeAt(*d, offset, count, fill);
  }
  // A snapshot's area is a set of files under snapshots/, each named after its object plus an
  // extension.
  fs::path areaFile(const Snapshot& s, const char* ext) const { return m.path / "snapshots" / (s.object + ext); }

  MachineRoot m;
  std::unique_ptr<host::LinuxStorage> storage;
  std::string partition, span;
};

TEST_F(CopyOnWrite, EveryWriterLeavesTheSnapshotAtItsMoment) {
  const fs::path file = m.path / "written";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'k');
  struct Case {
    const char* what;
    const std::string& volume;
    std::function<void()> write;
  };
  // The partition starts at disk 0's 1024K, so the second case writes partition bytes 188K to
  // 196K. Disk 0 begins at span offset 300K, so the fourth case writes span bytes 316K to 324K.
  const std::vector<Case> cases = {
      {"volume handle across a chunk boundary", partition, [&] { writeVolume(partition, 64 * K - 512, 1024, 'a'); }},
      {"disk handle inside the partition", partition, [&] { writeDisk(0, 1024 * K + 192 * K - 4 * K, 8 * K, 'b'); }},
      {"kv write", partition, [&] { m.km({"kv", "write", device(partition), "131000", file.string()}); }},
      {"disk handle inside a chunk that two extents share", span, [&] { writeDisk(0, 16 * K, 8 * K, 'c'); }},
      // Over sector 0 of disk 0: the partition goes until the next case.
      {"volume handle across two extents", span, [&] { writeVolume(span, 300 * K - 2 * K, 4 * K, 'd'); }},
      // A new table in sector 0 of disk 0, which the spanned volume holds.
      {"disk mbr", span, [&] { m.km({"disk", "mbr", "0", "7:2048:4096", "7:6144:2048"}); }},
  };
  // Cases run in this order because the fifth overwrites disk 0's sector 0 and only the sixth
  // writes a table again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s(m.path, c.volume);
    const Bytes before = readAll(device(c.volume));
    ASSERT_EQ(readAll(s.device), before);
    c.write();
    EXPECT_NE(readAll(device(c.volume)), before) << "the write did not land";
    EXPECT_EQ(readAll(s.device), before);
  }
}

TEST_F(CopyOnWrite, TwoSnapshotsOfOneVolumeKeepTheirOwnMoments) {
  const Bytes first = readAll(device(partition));
  Snapshot early(m.path, partition);
  writeVolume(partition, 100 * K, 200 * K, 'x');
  const Bytes second = readAll(device(partition));
  Snapshot late(m.path, partition);
  writeVolume(partition, 150 * K, 200 * K, 'y');  // chunks both saved and new to both
  writeDisk(0, 1024 * K + 2 * K * K - 512, 512, 'z');  // the last sector
  EXPECT_EQ(readAll(early.device), first);
  EXPECT_EQ(readAll(late.device), second);
  // The live volume now holds the y and z bytes, so it no longer matches what the late snapshot
  // keeps.
  EXPECT_NE(readAll(device(partition)), second);
}

TEST_F(CopyOnWrite, OnlyOverlappingWritesSaveBytesAndReleaseRemovesTheArea) {
  Snapshot s(m.path, partition);
  const Bytes before = readAll(s.device);
  writeDisk(1, 0, 64 * K, 'o');     // another disk
  writeDisk(0, 512, 4 * K, 'o');    // before the partition
  writeVolume(span, 0, 64 * K, 'o');
  // The partition lies at 1 MiB to 3 MiB of disk 0, and none of these writes reaches it: span uses
  // disk 1 and disk 0's first 200K. A single 512-byte write inside the partition then saves 64K.
  EXPECT_EQ(fs::file_size(areaFile(s, ".diff")), 0u);
  writeVolume(partition, 0, 512, 'p');
  EXPECT_EQ(fs::file_size(areaFile(s, ".diff")), 64 * K);

  auto open = storage->openVolume(s.device, Access::Read, Share::ReadWrite, {});
  ASSERT_TRUE(open.ok());
  Bytes sector(512);
  EXPECT_TRUE((*open)->read(sector.data(), sector.size()).ok());
  EXPECT_EQ(sector, Bytes(before.begin(), before.begin() + 512));
  s.release();
  for (const char* ext : {".map", ".diff", ".extents"}) EXPECT_FALSE(fs::exists(areaFile(s, ext))) << ext;
  EXPECT_EQ(storage->openVolume(s.device, Access::Read, Share::ReadWrite, {}).error(), err::FileNotFound);
  // A handle left open reads no more: the volume's bytes are no longer kept.
  EXPECT_EQ((*open)->read(sector.data(), sector.size()).error(), err::DeviceRemoved);
  // With no live snapshot, a write keeps nothing aside.
  writeVolume(partition, 0, 64 * K, 'q');
  std::vector<std::string> left;
  // Only the store's own counter and index are left once the area is gone.
  for (const auto& entry : fs::directory_iterator(m.path / "snapshots")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"counter", "index"}));
}

// Whichever file of the area is gone, the handles still open on the snapshot
// (which keep their own mapping of the map) read no bytes of a later time,
// and the snapshot driver reports the snapshot aborted.
TEST_F(CopyOnWrite, AWriterThatCannotOpenTheAreaFailsTheSnapshot) {
  std::size_t aborted = 0;
  std::string events;
  // Each pass takes a new snapshot, removes one area file and writes at the partition's start. The
  // expected log gains one numbered line per pass and is compared whole.
  for (const char* gone : {".extents", ".diff", ".map"}) {
    SCOPED_TRACE(gone);
    Snapshot s(m.path, partition);
    auto open = storage->openVolume(s.device, Access::Read, Share::ReadWrite, {});
    ASSERT_TRUE(open.ok());
    Bytes sector(512);
    ASSERT_TRUE((*open)->read(sector.data(), sector.size()).ok());
    fs::remove(areaFile(s, gone));
    writeVolume(partition, 0, 4096, 'e');
    EXPECT_EQ((*open)->read(sector.data(), sector.size()).error(), err::DeviceRemoved);
    events += std::to_string(++aborted) + " ERROR VOLSNAP 0x14 | " + partition + "\n";
    EXPECT_EQ(m.km({"evt", "list"}), events);
  }
}

TEST_F(CopyOnWrite, AWriteThatCannotFailTheSnapshotItBreaksDoesNotLand) {
  Snapshot s(m.path, partition);
  auto open = storage->openVolume(s.device, Access::Read, Share::ReadWrite, {});
  ASSERT_TRUE(open.ok());
  const Bytes before = readAll(device(partition));
  fs::remove(areaFile(s, ".map"));
  // The index cannot be rewritten while the temporary file's name is taken.
  const fs::path blocked = m.path / "snapshots" / ("index.tmp." + std::to_string(::getpid()));
  fs::create_directory(blocked);
  auto v = storage->openVolume(device(partition), Access::ReadWrite, Share::ReadWrite, {});
  ASSERT_TRUE(v.ok());
  const Bytes bytes(4096, 'n');
  ASSERT_TRUE((*v)->seek(0).ok());
  // With .map gone, the write would have to fail the snapshot, and the index cannot be rewritten,
  // so the write is refused. Neither the volume nor the open snapshot handle changes.
  EXPECT_FALSE((*v)->write(bytes.data(), bytes.size()).ok());
  EXPECT_EQ(readAll(device(partition)), before);
  Bytes sector(512);
  EXPECT_TRUE((*open)->read(sector.data(), sector.size()).ok());

  // With the name free again, the same write goes through and aborts the snapshot.
  fs::remove(blocked);
  writeAt(*v, 0, bytes.size(), 'n');
  EXPECT_EQ((*open)->read(sector.data(), sector.size()).error(), err::DeviceRemoved);
}

TEST_F(CopyOnWrite, OrphanRemovalDeletesTheAreasOfEndedOwners) {
  // A child that exits at once and is reaped leaves the id of an ended process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  host::SnapshotStore store(m.path);
  host::SnapshotEntry ended;
  ended.object = *store.nextObject();
  ended.volume = partition;
  ended.pid = child;
  ASSERT_TRUE(store.create({ended}).ok());
  const std::string stray = *store.nextObject();  // an area whose entry was never written
  ASSERT_TRUE(host::DiffArea::create(m.path / "snapshots", stray, {{m.path / "disks" / "1.img", 0, 4096}}).ok());
  Snapshot mine(m.path, span);  // this process's own

  // The ended owner's entry and area go, and so does the area with no entry; this live process's
  // snapshot stays.
  store.removeOrphans();
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].object, mine.object);
  for (const std::string& gone : {ended.object, stray})
    EXPECT_FALSE(host::DiffArea::exists(m.path / "snapshots", gone)) << gone;
  EXPECT_TRUE(host::DiffArea::exists(m.path / "snapshots", mine.object));
}

TEST_F(CopyOnWrite, SnapshotDeviceIsReadOnly) {
  Snapshot s(m.path, partition);
  auto v = storage->openVolume(s.device, Access::ReadWrite, Share::ReadWrite, {});
  ASSERT_TRUE(v.ok());
  const Bytes bytes(512, 1);
  EXPECT_EQ((*v)->write(bytes.data(), bytes.size()).error(), err::AccessDenied);
}

}  // namespace
