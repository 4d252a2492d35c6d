// The NTFS reader against the ntfs-3g tools on mkntfs images: geometry,
// allocation bitmap and its chunks, file runs, and the mounts a snapshot of
// a running system needs (hibernated, unclean).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bitset>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/platform/machine_fixture.h"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace {

using namespace platform;
using testing_machine::MachineRoot;
using testing_machine::runProgram;
namespace fs = std::filesystem;

// Copies length bytes of from, starting at offset, into to in blocks of 1 MiB; the suite uses it
// to cut the first partition out of the disk image.
void copyRange(const fs::path& from, std::uint64_t offset, std::uint64_t length,
               const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = length; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Writes head, then randomBytes bytes from a fixed-seed linear congruential generator, each byte
// being bits 16 to 23 of the state, so every run of the suite writes the same contents.
void writeFile(const fs::path& p, const std::string& head, std::size_t randomBytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << head;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < randomBytes; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 16));
  }
}

// Returns the tool's standard output and ignores its exit status, so a failing tool shows up as a
// missing field in field().
std::string tool(const std::vector<std::string>& argv) {
  std::string out;
  runProgram(argv, &out);
  return out;
}

// Finds label, an optional colon and the first decimal number after it, e.g. "Cluster Size: 4096"
// gives 4096; throws when the tool printed no such field.
std::uint64_t field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + "\\s*:?\\s*([0-9]+)")))
    throw std::runtime_error("no " + label + " in tool output");
  return std::stoull(m[1]);
}

// (nextVcn, lcn) per run of the unnamed $DATA, from ntfsinfo's runlist
// dumps (one per attribute extent; VCNs outside an extent are not mapped).
std::vector<std::pair<std::uint64_t, std::int64_t>> oracleRuns(const fs::path& image,
                                                               const std::string& file) {
  // The verbose dump prints every attribute of the file; only run lines under a header naming
  // $DATA are kept.
  std::istringstream out(tool({"ntfsinfo", "-v", "-F", file, image.string()}));
  std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>> byVcn;
  // Groups are the VCN in hex, the LCN in hex or a marker, and the length in hex; a line "0x0
  // 0x1a2 0x10" becomes the run {0x10, 0x1a2}.
  std::regex run("^\\s+0x([0-9a-f]+)\\s+(0x[0-9a-f]+|<HOLE>|<RL_NOT_MAPPED>)\\s+0x([0-9a-f]+)");
  bool inData = false;
  std::string l;
  std::smatch m;
  while (std::getline(out, l)) {
    // Each "Dumping attribute" header switches inData on or off, so runs of later non-data
    // attributes are dropped.
    if (l.rfind("Dumping attribute ", 0) == 0) inData = l.find("$DATA") != std::string::npos;
    if (!inData || !std::regex_search(l, m, run) || m[2] == "<RL_NOT_MAPPED>") continue;
    std::uint64_t vcn = std::stoull(m[1], nullptr, 16), len = std::stoull(m[3], nullptr, 16);
    // A hole gets LCN -1, the value the reader's runs are compared against.
    std::int64_t lcn = m[2] == "<HOLE>" ? -1 : std::stoll(m[2].str().substr(2), nullptr, 16);
    // Keying by starting VCN sorts runs from extents dumped in any order and keeps one run per
    // VCN.
    byVcn[vcn] = {vcn + len, lcn};
  }
  std::vector<std::pair<std::uint64_t, std::int64_t>> runs;
  for (const auto& [vcn, r] : byVcn) runs.push_back(r);
  return runs;
}

// Projects a RunChunk onto the same (nextVcn, lcn) pairs so it compares directly with oracleRuns.
std::vector<std::pair<std::uint64_t, std::int64_t>> flatten(const RunChunk& c) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& r : c.runs) out.emplace_back(r.nextVcn, r.lcn);
  return out;
}

// One machine for the suite: a 40 MiB NTFS partition with a fragmented file
// (written, overtaken by another file, then rewritten larger), a page file,
// a resident file and a hibernation file; and an unformatted partition.
class NtfsReaderTest : public ::testing::Test {
 protected:
  // Built once for every test: the MBR puts a type-7 partition at sector 2048 for 81920 sectors
  // (40 MiB) and a second at 90000 for 20000 sectors that is never formatted.
  static void SetUpTestSuite() {
    m = new MachineRoot;
    m->km({"disk", "add", "0", "--size", "64M"});
    m->km({"disk", "mbr", "0", "7:2048:81920", "7:90000:20000"});
    m->km({"vol", "format", "0:0", "ntfs", "--cluster", "4096"});
    fs::path tmp = m->path / "host";
    fs::create_directories(tmp);
    writeFile(tmp / "page", "", 3000000);
    writeFile(tmp / "a1", "", 1000000);
    writeFile(tmp / "b", "", 1000000);
    writeFile(tmp / "a2", "", 4000000);
    writeFile(tmp / "small", "tiny", 0);
    writeFile(tmp / "hiber", "hibr", 200000);
    // The put order is what fragments frag.bin; reordering the list may leave it in one run and
    // fail the two-run check below.
    for (auto [host, path] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "\\frag.bin"}, {"b", "\\b.bin"}, {"a2", "\\frag.bin"},
             {"page", "\\pagefile.sys"}, {"small", "\\small.txt"}, {"hiber", "\\hiberfil.sys"}})
      m->km({"vol", "put", "0:0", (tmp / host).string(), path});
    // The oracle copies partition 0 after all puts, 2048 * 512 = 1 MiB in and 81920 * 512 = 40 MiB
    // long, so the ntfs-3g tools read the same bytes the reader sees.
    oracle = new fs::path(m->path / "host" / "volume.img");
    copyRange(m->path / "disks" / "0.img", 2048 * 512, 81920ull * 512, *oracle);
  }
  static void TearDownTestSuite() {
    delete oracle;
    delete m;
  }
  // Each test gets a new storage; the listed volume path loses its last character to open the
  // volume, and fileSystemName later gets it back as a trailing backslash.
  void SetUp() override {
    storage = m->storage();
    vol = m->volumePath(0);
    vol.pop_back();
  }
  std::unique_ptr<VolumeHandle> open(const std::string& name) {
    auto v = storage->openVolume(name, Access::Read, Share::ReadWrite, OpenFlags{});
    EXPECT_TRUE(v.ok()) << name;
    // On failure the expectation is recorded and nullptr is returned, so a test can check the
    // handle before using it.
    return v.ok() ? std::move(*v) : nullptr;
  }
  // A snapshot of a volume whose bytes are the host file `image`: the
  // volume's configuration goes when the snapshot is taken.
  std::unique_ptr<testing_machine::Snapshot> snapshotOf(const fs::path& image) {
    // The image stem names the spanned volume and its configuration file, e.g. copy7.img gives
    // copy7 and volumes.d/copy7.conf.
    const std::string name = image.stem().string();
    std::string guidPath = m->km({"vol", "spanned", name, "--image", image.string()});
    guidPath.pop_back();  // the line feed
    auto s = std::make_unique<testing_machine::Snapshot>(m->path, guidPath);
    fs::remove(m->path / "volumes.d" / (name + ".conf"));
    return s;
  }
  // Opens the file for attribute reads and asks for runs from VCN 0, at most maxRuns of them; a
  // failed query records the failure and yields an empty RunChunk.
  RunChunk runsOf(const std::string& path, std::size_t maxRuns = 255) {
    auto f = storage->openOnVolume(path, Access::ReadAttributes, Share::Read);
    EXPECT_TRUE(f.ok()) << path;
    auto r = (*f)->runs(0, maxRuns);
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? *r : RunChunk{};
  }

  static MachineRoot* m;
  static fs::path* oracle;
  std::unique_ptr<host::LinuxStorage> storage;
  std::string vol;
};
MachineRoot* NtfsReaderTest::m = nullptr;
fs::path* NtfsReaderTest::oracle = nullptr;

TEST_F(NtfsReaderTest, GeometryOfAHibernatedVolumeMatchesNtfsinfo) {
  auto v = open(vol);
  auto g = v->ntfsGeometry();
  ASSERT_TRUE(g.ok());
  std::string info = tool({"ntfsinfo", "-m", oracle->string()});
  // Cluster size and count come from ntfsinfo on the copied partition, the same bytes the volume
  // handle reads.
  EXPECT_EQ(g->bytesPerCluster, field(info, "Cluster Size"));
  EXPECT_EQ(g->totalClusters, field(info, "Volume Size in Clusters"));
  EXPECT_EQ(g->bytesPerSector, 512u);
  EXPECT_EQ(*storage->fileSystemName(vol + "\\"), "NTFS");
}

TEST_F(NtfsReaderTest, BitmapCountsTheUsedClustersAndCoversTheFileRuns) {
  auto v = open(vol);
  std::uint64_t total = v->ntfsGeometry()->totalClusters;
  // A 40 MiB volume of 4096-byte clusters fits in one 0x40000-bit chunk, so more is false and
  // bitsToEnd is the whole count.
  auto chunk = v->allocation(0, 0x40000);
  ASSERT_TRUE(chunk.ok());
  EXPECT_FALSE(chunk->more);
  EXPECT_EQ(chunk->bitsToEnd, total);
  // One bit per cluster, rounded up to whole bytes: 10239 clusters would take 1280 bytes.
  ASSERT_EQ(chunk->bits.size(), (total + 7) / 8);
  // Cluster k is bit k % 8 of byte k / 8, least significant bit first.
  auto bit = [&](std::uint64_t k) { return (chunk->bits[k / 8] >> (k % 8)) & 1; };
  std::uint64_t used = 0;
  for (std::uint64_t k = 0; k < total; ++k) used += bit(k);
  std::string info = tool({"ntfscluster", "-i", oracle->string()});
  // ntfscluster reports free space in bytes; dividing by the 4096-byte cluster gives free
  // clusters.
  EXPECT_EQ(used, total - field(info, "bytes of free space") / 4096);
  std::uint64_t vcn = 0;
  for (const auto& [next, lcn] : oracleRuns(*oracle, "/pagefile.sys")) {
    // Every cluster of each page file run, lcn through lcn + (next - vcn) - 1, must be marked
    // used.
    for (std::uint64_t c = 0; c < next - vcn; ++c) ASSERT_TRUE(bit(lcn + c));
    vcn = next;
  }
  // A start inside a byte is rounded down to the byte.
  auto later = v->allocation(13, 0x40000);
  EXPECT_EQ(later->start, 8u);
  EXPECT_EQ(later->bitsToEnd, total - 8);
  // A start one byte's worth past the last cluster is rejected.
  EXPECT_EQ(v->allocation(total + 8, 0x40000).error(), err::InvalidParameter);
}

TEST_F(NtfsReaderTest, FileRunsMatchNtfsinfo) {
  for (std::string file : {"/pagefile.sys", "/frag.bin"}) {
    SCOPED_TRACE(file);
    // Turns the ntfs-3g path "/pagefile.sys" into "\pagefile.sys" below the volume.
    std::string winPath = "\\" + file.substr(1);
    RunChunk c = runsOf(vol + winPath);
    EXPECT_EQ(c.startVcn, 0u);
    EXPECT_FALSE(c.more);
    EXPECT_EQ(flatten(c), oracleRuns(*oracle, file));
  }
  // At least two runs shows frag.bin really is fragmented, so the comparison above covers more
  // than one run.
  EXPECT_GE(runsOf(vol + "\\frag.bin").runs.size(), 2u);
  // Names are case-insensitive.
  EXPECT_EQ(flatten(runsOf(vol + "\\PAGEFILE.SYS")), oracleRuns(*oracle, "/pagefile.sys"));
}

TEST_F(NtfsReaderTest, TooLittleRoomForTheRunsAnswersMoreData) {
  RunChunk all = runsOf(vol + "\\frag.bin");
  RunChunk one = runsOf(vol + "\\frag.bin", 1);
  // With room for one run the chunk holds just the first run and sets more.
  EXPECT_TRUE(one.more);
  ASSERT_EQ(one.runs.size(), 1u);
  EXPECT_EQ(one.runs[0].nextVcn, all.runs[0].nextVcn);
  // From a later VCN: the runs from the one that holds it.
  auto f = storage->openOnVolume(vol + "\\frag.bin", Access::ReadAttributes, Share::Read);
  // Starting at the end of the first run is starting at the second run, so one run fewer comes
  // back.
  auto from = (*f)->runs(all.runs[0].nextVcn, 255);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(from->startVcn, all.runs[0].nextVcn);
  EXPECT_EQ(from->runs.size(), all.runs.size() - 1);
}

TEST_F(NtfsReaderTest, ResidentMissingAndDirectoryEntries) {
  auto small = storage->openOnVolume(vol + "\\small.txt", Access::ReadAttributes, Share::Read);
  ASSERT_TRUE(small.ok());
  // small.txt holds four bytes stored in its record with no clusters, so asking for its runs
  // reports end of file.
  EXPECT_EQ((*small)->runs(0, 255).error(), err::HandleEof);
  EXPECT_EQ(storage->openOnVolume(vol + "\\missing.sys", Access::ReadAttributes, Share::Read).error(),
            err::FileNotFound);
  EXPECT_EQ(storage->openOnVolume(vol + "\\$Extend", Access::ReadAttributes, Share::Read).error(),
            err::AccessDenied);
}

TEST_F(NtfsReaderTest, AVolumeWithoutNtfsFailsTheNtfsRequests) {
  // Partition 1 is never formatted; its path keeps the trailing backslash for the file-system
  // query and loses it to open the volume.
  std::string raw = m->volumePath(1);
  EXPECT_EQ(storage->fileSystemName(raw).error(), err::UnrecognizedVolume);
  raw.pop_back();
  auto v = open(raw);
  EXPECT_EQ(v->ntfsGeometry().error(), err::InvalidFunction);
  EXPECT_EQ(v->allocation(0, 0x40000).error(), err::InvalidFunction);
  EXPECT_EQ(storage->openOnVolume(raw + "\\pagefile.sys", Access::ReadAttributes, Share::Read)
                .error(),
            err::InvalidFunction);
}

TEST_F(NtfsReaderTest, UncleanSnapshotCopyMountsReadOnly) {
  fs::path copy = m->path / "host" / "copy7.img";
  fs::copy_file(*oracle, copy, fs::copy_options::overwrite_existing);
  {
    // libntfs-3g mounts the copy for writing, ignoring the hibernation file, and sets the dirty
    // flag; ntfsinfo -f must then show flag 0x0001 before the reader is tried.
    ntfs_volume* rw = ntfs_mount(copy.c_str(), NTFS_MNT_IGNORE_HIBERFILE);
    ASSERT_NE(rw, nullptr);
    ASSERT_EQ(ntfs_volume_write_flags(rw, rw->flags | VOLUME_IS_DIRTY), 0);
    ntfs_umount(rw, FALSE);
  }
  ASSERT_NE(tool({"ntfsinfo", "-f", "-m", copy.string()}).find("Volume Flags: 0x0001"),
            std::string::npos);

  auto snapshot = snapshotOf(copy);
  const std::string snap = snapshot->device;
  auto v = open(snap);
  ASSERT_TRUE(v);
  // Geometry and page file runs of the dirty snapshot must equal those of the live volume.
  EXPECT_EQ(v->ntfsGeometry()->totalClusters, open(vol)->ntfsGeometry()->totalClusters);
  EXPECT_EQ(flatten(runsOf(snap + "\\pagefile.sys")), oracleRuns(*oracle, "/pagefile.sys"));
  EXPECT_EQ(storage->driveKind(snap), DriveKind::NoRootDir);
  EXPECT_FALSE(storage->fileSystemName(snap).ok());
  EXPECT_EQ(v->extents(60).error(), err::InvalidFunction);
  fs::remove(copy);
}

TEST_F(NtfsReaderTest, GeometryIsAnsweredWhileTheMetadataIsHalfWritten) {
  fs::path copy = m->path / "host" / "copy8.img";
  fs::copy_file(*oracle, copy, fs::copy_options::overwrite_existing);
  // The MFT's first cluster comes from ntfsinfo; 16384 zero bytes there wipe the MFT's first four
  // 4096-byte clusters.
  const std::uint64_t mft = field(tool({"ntfsinfo", "-m", oracle->string()}), "LCN of Data Attribute for FILE_MFT");
  {
    std::fstream io(copy, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(mft * 4096));
    const std::string zeros(16384, '\0');
    io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  auto snapshot = snapshotOf(copy);
  auto v = open(snapshot->device);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->allocation(0, 0x40000).ok());  // the file system does not mount
  // Geometry still matches the intact volume although the file system cannot be mounted.
  auto g = v->ntfsGeometry();
  ASSERT_TRUE(g.ok());
  auto whole = open(vol)->ntfsGeometry();
  EXPECT_EQ(g->totalClusters, whole->totalClusters);
  EXPECT_EQ(g->bytesPerCluster, 4096u);
  EXPECT_EQ(g->bytesPerSector, 512u);
  fs::remove(copy);
}

// A file written with libntfs-3g as one cluster every other cluster: sparse
// runs, and more runs than its record holds, so they spread over extension
// records through an attribute list. The writer runs in a child process:
// the library keeps an extension record of the new file allocated after
// it closes, which is none of the reader's business.
bool writeSparseFile(const fs::path& image, const char* name, int dataClusters) {
  // The child exits 1 on any failure and otherwise with the unmount result, so the parent reports
  // success only for a normal exit with status 0.
  pid_t child = ::fork();
  if (child == 0) {
    ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_IGNORE_HIBERFILE);
    if (!vol) ::_exit(1);
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfschar* uname = nullptr;
    int len = ntfs_mbstoucs(name, &uname);
    ntfs_inode* ni = ntfs_create(root, const_cpu_to_le32(0), uname, static_cast<u8>(len), S_IFREG);
    ntfs_attr* na = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
    if (!na) ::_exit(1);
    std::vector<char> cluster(4096, 'x');
    // Cluster i of data goes to byte i * 8192, one unwritten cluster between writes: 300 writes
    // end at cluster 598, giving 300 data runs and 299 holes.
    for (int i = 0; i < dataClusters; ++i)
      if (ntfs_attr_pwrite(na, s64(i) * 2 * 4096, 4096, cluster.data()) != 4096) ::_exit(1);
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
    ntfs_inode_close(root);
    ::_exit(ntfs_umount(vol, FALSE) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(NtfsReaderTest, SparseFileWithAnAttributeListMatchesNtfsinfo) {
  fs::path copy = m->path / "host" / "copy9.img";
  fs::copy_file(*oracle, copy, fs::copy_options::overwrite_existing);
  // The image must really hold an attribute list before the run comparison proves anything about
  // extension records.
  ASSERT_TRUE(writeSparseFile(copy, "sparse.bin", 300));
  ASSERT_NE(tool({"ntfsinfo", "-v", "-F", "/sparse.bin", copy.string()}).find("Dumping attribute $ATTRIBUTE_LIST"),
            std::string::npos);

  auto snapshot = snapshotOf(copy);
  // 2048 runs of room holds all of the at least 599 runs in one chunk.
  RunChunk c = runsOf(snapshot->device + "\\sparse.bin", 2048);
  // The oracle reads the modified copy, the only image that holds sparse.bin.
  EXPECT_EQ(flatten(c), oracleRuns(copy, "/sparse.bin"));
  std::size_t holes = 0;
  for (const auto& r : c.runs) holes += r.lcn == -1;
  EXPECT_GE(holes, 299u);
  EXPECT_GE(c.runs.size(), 599u);
  fs::remove(copy);
}

// Volumes of exactly 0x40000 and 0x40000 + 1 clusters of 512 bytes (NTFS
// keeps the last sector for the backup boot sector).
TEST(NtfsBitmapChunks, WholeChunkAndOneBitMore) {
  MachineRoot m;
  m.km({"disk", "add", "0", "--size", "300M"});
  // Partition 0 spans 262145 sectors; less the backup boot sector that leaves 262144 = 0x40000
  // clusters of 512 bytes, and partition 1's 262146 sectors give 0x40001.
  m.km({"disk", "mbr", "0", "7:2048:262145", "7:266240:262146"});
  m.km({"vol", "format", "0:0", "ntfs", "--cluster", "512"});
  m.km({"vol", "format", "0:1", "ntfs", "--cluster", "512"});
  auto storage = m.storage();
  auto openVol = [&](std::size_t i) {
    std::string name = m.volumePath(i);
    name.pop_back();
    return std::move(*storage->openVolume(name, Access::Read, Share::ReadWrite, OpenFlags{}));
  };

  auto exact = openVol(0);
  ASSERT_EQ(exact->ntfsGeometry()->totalClusters, 0x40000u);
  auto whole = exact->allocation(0, 0x40000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->bitsToEnd, 0x40000u);
  EXPECT_FALSE(whole->more);
  // 0x40000 bits fill 0x8000 bytes.
  EXPECT_EQ(whole->bits.size(), 0x8000u);

  auto plusOne = openVol(1);
  ASSERT_EQ(plusOne->ntfsGeometry()->totalClusters, 0x40001u);
  auto first = plusOne->allocation(0, 0x40000);
  ASSERT_TRUE(first.ok());
  // The first chunk is full and sets more; bitsToEnd counts from its start to the end of the
  // volume.
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->bitsToEnd, 0x40001u);
  EXPECT_EQ(first->bits.size(), 0x8000u);
  auto second = plusOne->allocation(0x40000, 0x40000);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->more);
  EXPECT_EQ(second->start, 0x40000u);
  EXPECT_EQ(second->bitsToEnd, 1u);
  // The last chunk carries the single remaining bit in one byte.
  EXPECT_EQ(second->bits.size(), 1u);
}

}  // namespace
