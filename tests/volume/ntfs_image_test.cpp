// Volumes, device IDs and file cluster maps on real NTFS images, checked
// against the ntfs-3g tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/volume/image_machine.h"
#include "tests/volume/image_suite.h"
#include "tests/winutil/failure_text.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/disk_volume.h"
#include "volume/file_cluster_map.h"
#include "winutil/exceptions.h"
#include "winutil/wide_text.h"

namespace {

using testutil::failureOf;
using testutil::startsWith;
using testutil::ImageMachine;
using Extents = std::map<std::int64_t, std::int64_t>;

// Wraps a path in single quotes so that spaces in the machine root survive the shell's word
// splitting in the commands built below.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The bytes of a partition copied out of a disk image (sparse).
std::filesystem::path extract(const ImageMachine& m, int disk, std::uint64_t lba, std::uint64_t sectors) {
  // The name carries both the disk and the start sector, so extracts of different partitions get
  // different files, while a second extract of the same partition overwrites the first.
  const auto file = m.root() / ("part" + std::to_string(disk) + "_" + std::to_string(lba) + ".img");
  // With bs=512, skip and count are in sectors: for example lba 2048 and sectors 20480 copy the 10
  // MiB that start 1 MiB into the disk image, and conv=sparse stores zero blocks as holes in the
  // copy.
  ImageMachine::shell("dd if=" + q(m.diskImage(disk)) + " of=" + q(file) + " bs=512 skip=" +
                      std::to_string(lba) + " count=" + std::to_string(sectors) + " conv=sparse status=none");
  return file;
}

void writeBack(const ImageMachine& m, int disk, std::uint64_t lba, const std::filesystem::path& file) {
  // Copies a partition file back over the disk image at the given sector; notrunc keeps the
  // image's length and every byte past the copied range.
  ImageMachine::shell("dd if=" + q(file) + " of=" + q(m.diskImage(disk)) + " bs=512 seek=" +
                      std::to_string(lba) + " conv=notrunc,sparse status=none");
}

std::uint64_t field(const std::string& text, const std::string& label) {
  // The label is used as a regex, then an optional colon and the first decimal number after it are
  // read: "Cluster Size: 4096" gives 4096.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*:?\s*(\d+))")))
    throw std::runtime_error("no " + label + " in tool output");
  return std::stoull(m[1]);
}

// The runs that ntfsinfo lists for a file: LCN -> length, holes left out.
Extents ntfsinfoRuns(const std::filesystem::path& volume, const std::string& file) {
  // -v -F makes ntfsinfo print the named file's attributes, with its runlist as rows of hex
  // numbers.
  std::istringstream out(ImageMachine::shell("ntfsinfo -v -F " + file + " " + q(volume)));
  Extents runs;
  std::string line;
  // Only lines made of exactly three hex columns count; the first column is dropped, the second
  // becomes the key and the third the run length.
  const std::regex run(R"(^\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
  for (std::smatch m; std::getline(out, line);)
    if (std::regex_match(line, m, run))
      runs[std::stoll(m[2], nullptr, 16)] = std::stoll(m[3], nullptr, 16);
  return runs;
}

// Disk 0: a primary, an extended container with two logical partitions,
// and a primary after it; a spanned volume; an unformatted partition.
class ImageTest : public testutil::ImageSuite<ImageTest> {
 public:
  static void build(ImageMachine& m) {
    m.kmachine("disk add 0 --size 96M");
    // Each spec is type:start:sectors. The extended container (type 5) spans sectors 30000 to
    // 90000 and holds the two logical partitions at 30064 and 50100. The spanned volume's pieces
    // at bytes 47104000 and 48640000 are sectors 92000 and 95000, which lie in the gap before the
    // primary at 100000.
    m.kmachine("disk mbr 0 7:2048:20480 5:30000:60000 7:100000:20480 --extended 7:30064:20000 7:50100:20000");
    // Index 0:2 names the first logical partition (sector 30064), because the numbering skips the
    // container. The tests below map 0:1 to sector 100000 and 0:3 to the unformatted one at 50100.
    m.kmachine("vol format 0:0 ntfs --cluster 4096");
    m.kmachine("vol format 0:2 ntfs --cluster 1024");
    m.kmachine("vol mount 0:0 'C:\\'");
    m.kmachine("vol mount 0:1 'E:\\'");
    m.kmachine("vol spanned span 0:47104000:1048576 0:48640000:1048576");
  }
};

TEST_F(ImageTest, DeviceIdsOfAnMbrDiskWithLogicalPartitions) {
  std::map<std::string, std::uint64_t> idToOffset;
  std::vector<std::shared_ptr<DiskVolume>> spanned;
  // Volumes without a disk number are set aside, and the test expects exactly one of them: the
  // spanned volume.
  for (const auto& v : DiskVolume::getAllDiskVolumes()) {
    if (v->getDiskNumber() == DiskVolume::noDisk) {
      spanned.push_back(v);
      continue;
    }
    // The first extent of a file opened on the volume gives its byte offset on the disk; dividing
    // by 512 turns that into the partition's start sector.
    idToOffset[v->getID()] = v->createFile({})->extents(1).value().at(0).offset / 512;
  }
  // The primaries come first (0 and 1), then the logical partitions in container order (2 and 3).
  // The extended container gets no number.
  EXPECT_EQ(idToOffset, (std::map<std::string, std::uint64_t>{{"Disk 0 Partition 0", 2048},
                                                              {"Disk 0 Partition 1", 100000},
                                                              {"Disk 0 Partition 2", 30064},
                                                              {"Disk 0 Partition 3", 50100}}));
  ASSERT_EQ(spanned.size(), 1u);
  EXPECT_EQ(spanned[0]->getID(), spanned[0]->getDeviceName());
  EXPECT_TRUE(std::regex_match(spanned[0]->getID(), std::regex(R"(\\\\\?\\Volume\{[0-9a-f-]+\})")));
  EXPECT_EQ(spanned[0]->getPartitionIndex(), 0);
  // The spanned volume is the only one reported under disk 9999, the number used for volumes that
  // belong to no single disk.
  EXPECT_EQ(DiskVolume::getDiskVolumesOnDisk(9999).size(), 1u);
  EXPECT_EQ(DiskVolume::getDiskVolumesOnDisk(0).size(), 4u);

  // 20000 sectors of 512 bytes, or 10,240,000 bytes.
  EXPECT_EQ(DiskVolume::getDiskVolumesWithID("Disk 0 Partition 2")->getCapacityBytes(), 20000u * 512);
  EXPECT_TRUE(startsWith(failureOf([] { DiskVolume::getDiskVolumesWithID("Disk 0 Partition 4"); }),
                         "Unable to find mounted logical disk: Disk 0 Partition 4 ("));
}

TEST_F(ImageTest, DriveLetterPaths) {
  EXPECT_EQ(DiskVolume::getDiskVolumesWithID("Disk 0 Partition 0")->getDriveLetterPath(), "C:\\");
  EXPECT_EQ(DiskVolume::getDiskVolumesWithID("Disk 0 Partition 1")->getDriveLetterPath(), "E:\\");
  // Partition 3 is never mounted, so it has no drive letter path.
  EXPECT_EQ(DiskVolume::getDiskVolumesWithID("Disk 0 Partition 3")->getDriveLetterPath(), "");
}

TEST_F(ImageTest, GeometryAndBitmapMatchTheNtfsTools) {
  struct Case {
    const char* id;
    std::uint64_t lba, sectors;
    std::uint32_t clusterSize;
  };
  // Both formatted partitions, each with its own cluster size, so that a block size read from the
  // wrong place would show.
  for (const Case& c : {Case{"Disk 0 Partition 0", 2048, 20480, 4096}, Case{"Disk 0 Partition 2", 30064, 20000, 1024}}) {
    const auto part = extract(*machine, 0, c.lba, c.sectors);
    const std::string info = ImageMachine::shell("ntfsinfo -m " + q(part));
    auto volume = DiskVolume::getDiskVolumesWithID(c.id);
    EXPECT_EQ(volume->getFileSystemType(), 4u);
    EXPECT_EQ(volume->getBlockSize(), field(info, "Cluster Size"));
    EXPECT_EQ(volume->getBlockSize(), c.clusterSize);
    EXPECT_EQ(volume->getBlockCount(), field(info, "Volume Size in Clusters"));

    BlockMap map(volume->getBlockCount());
    volume->getBlockMap(map);
    const std::string bitmap = ImageMachine::shell("ntfscat " + q(part) + " '$Bitmap'");
    // $Bitmap can run longer than the map, so only the map's whole bytes are compared, as a prefix
    // of the tool's bitmap.
    ASSERT_GE(bitmap.size(), map.getByteSize());
    const std::uint64_t full = map.getBitCapacity() / 8;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.getBits()), full), bitmap.substr(0, full));
    std::uint64_t used = 0;
    for (std::uint64_t k = 0; k < map.getBitCapacity(); ++k) used += map.bit(k);
    const std::string clusters = ImageMachine::shell("ntfscluster -i " + q(part));
    // ntfscluster reports free space in bytes; dividing by the cluster size gives free clusters,
    // which must equal the unset bits.
    EXPECT_EQ(map.getBitCapacity() - used, field(clusters, "bytes of free space") / c.clusterSize);
  }
}

TEST_F(ImageTest, BlocksHoldTheVolumeBytes) {
  auto volume = DiskVolume::getDiskVolumesWithID("Disk 0 Partition 0");
  const auto boot = volume->getBlock(0);
  // An NTFS boot sector carries the ASCII "NTFS" at byte offset 3, so block 0 must hold the
  // volume's first bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot->getData().data) + 3, 4), "NTFS");
  // A block is one cluster long: 4096 bytes here.
  EXPECT_EQ(boot->getLength(), 4096u);
}

TEST_F(ImageTest, UnformattedPartitionIsNotNtfs) {
  auto volume = DiskVolume::getDiskVolumesWithID("Disk 0 Partition 3");
  EXPECT_EQ(volume->getFileSystemType(), 0u);
  // The type check does not throw for an unformatted volume, but any geometry query does.
  EXPECT_TRUE(startsWith(failureOf([&] { volume->getBlockSize(); }), "Error getting device volume data ("));
}

TEST(ImageBitmap, MoreThanOneChunkOfClusters) {
  ImageMachine m;
  m.kmachine("disk add 0 --size 140M");
  m.kmachine("disk mbr 0 7:2048:266240");
  // 266240 sectors with 512-byte clusters give about 266 thousand clusters. The next assertion
  // checks that this is more than one bitmap chunk, so the bitmap must be read in several
  // requests.
  m.kmachine("vol format 0:0 ntfs --cluster 512");
  m.activate();
  auto volume = DiskVolume::getAllDiskVolumes().at(0);
  ASSERT_GT(volume->getBlockCount(), Volume::bitmapChunkBits);
  BlockMap map(volume->getBlockCount());
  volume->getBlockMap(map);
  // The chunked reads together must cover every cluster, so a dropped last chunk would show here.
  EXPECT_EQ(map.getBitsUsed(), volume->getBlockCount());
  const std::string bitmap = ImageMachine::shell("ntfscat " + q(extract(m, 0, 2048, 266240)) + " '$Bitmap'");
  const std::uint64_t full = map.getBitCapacity() / 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.getBits()), full), bitmap.substr(0, full));
}

TEST(ImageClusterMap, RunsMatchNtfsinfo) {
  ImageMachine m;
  m.kmachine("disk add 0 --size 64M");
  m.kmachine("disk mbr 0 7:2048:100000");
  m.kmachine("vol format 0:0 ntfs --cluster 4096");
  const auto page = m.root() / "page.bin";
  const auto hiber = m.root() / "hiber.bin";
  const auto tiny = m.root() / "tiny.txt";
  // 3,000,000 bytes, so the page file spans many 4 KiB clusters; the HIBR prefix gives the
  // hibernation file its signature.
  ImageMachine::shell("head -c 3000000 /dev/urandom > " + q(page));
  ImageMachine::shell("(printf HIBR; head -c 1000000 /dev/urandom) > " + q(hiber));
  ImageMachine::shell("printf small > " + q(tiny));
  m.kmachine("vol put 0:0 " + q(page) + " '\\pagefile.sys'");
  m.kmachine("vol put 0:0 " + q(tiny) + " '\\tiny.txt'");
  m.kmachine("vol put 0:0 " + q(tiny) + " '\\a.bin'");
  m.kmachine("vol put 0:0 " + q(tiny) + " '\\b.bin'");
  // Interleaved allocations fragment a.bin and leave a hole in it.
  auto part = extract(m, 0, 2048, 100000);
  // Allocating 64 KiB at offsets 64, 128 and 192 KiB, alternating between a.bin and b.bin,
  // interleaves their clusters. The range below 64 KiB of a.bin is never allocated.
  for (int i = 1; i <= 3; ++i)
    for (const char* f : {"a.bin", "b.bin"})
      ImageMachine::shell("ntfsfallocate -f -o " + std::to_string(i * 65536) + " -l 65536 " + q(part) + " " + f);
  // The edits were made to the extracted copy, so they must go back into the disk image before
  // kmachine writes to it again.
  writeBack(m, 0, 2048, part);
  // Last: a hibernation signature makes the tools refuse to write.
  m.kmachine("vol put 0:0 " + q(hiber) + " '\\hiberfil.sys'");
  // Extracted again so that ntfsinfo sees hiberfil.sys as well.
  part = extract(m, 0, 2048, 100000);
  m.activate();

  const Extents pageRuns = ntfsinfoRuns(part, "/pagefile.sys");
  const Extents hiberRuns = ntfsinfoRuns(part, "/hiberfil.sys");
  const Extents fragmented = ntfsinfoRuns(part, "/a.bin");
  ASSERT_FALSE(pageRuns.empty());
  // At least three runs prove that the interleaving actually fragmented a.bin.
  ASSERT_GE(fragmented.size(), 3u);

  const std::wstring device = winutil::widen(DiskVolume::getAllDiskVolumes().at(0)->getDeviceName());
  FileClusterMap map(device);
  EXPECT_TRUE(map.mapFile(L"\\pagefile.sys"));
  EXPECT_EQ(map.getExtents(), pageRuns);
  // The name is matched without a leading backslash and without regard to case, and the map keeps
  // the page file's runs: extents accumulate across mapFile calls.
  EXPECT_TRUE(map.mapFile(L"HIBERFIL.SYS"));
  Extents both = pageRuns;
  // The LCN keys of the two files differ, so insert keeps every run of both.
  both.insert(hiberRuns.begin(), hiberRuns.end());
  EXPECT_EQ(map.getExtents(), both);

  FileClusterMap frag(device);
  EXPECT_TRUE(frag.mapFile(L"\\a.bin"));
  EXPECT_EQ(frag.getExtents(), fragmented);

  FileClusterMap none(device);
  // A five-byte file has no run to map, and a missing file fails the same way; neither failure
  // adds anything to the map.
  EXPECT_FALSE(none.mapFile(L"\\tiny.txt"));
  EXPECT_FALSE(none.mapFile(L"\\missing.sys"));
  EXPECT_TRUE(none.getExtents().empty());
}

}  // namespace

namespace {

// A GPT disk's volume gets no "Disk N Partition M" ID: it keeps its GUID device name and reports
// no disk.
TEST(ImageGpt, VolumesOfAGptDiskAreNamedByGuidPath) {
  ImageMachine m;
  m.kmachine("disk add 0 --size 32M");
  m.kmachine("disk gpt 0 2048:20480");
  m.activate();
  const auto volumes = DiskVolume::getAllDiskVolumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0]->getID(), volumes[0]->getDeviceName());
  EXPECT_EQ(volumes[0]->getDiskNumber(), DiskVolume::noDisk);
}

}  // namespace
