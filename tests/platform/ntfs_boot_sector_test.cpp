// Cluster geometry from the NTFS boot sector.
#include "platform/linux/ntfs_boot_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace platform;
using platform::host::bootSectorGeometry;

// A ByteSource over an in-memory vector: a read at or past the end returns zero bytes, and a read
// that crosses the end is cut short.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Stores the low `bytes` bytes of v in little-endian order, e.g. 512 written as two bytes gives
// 0x00 then 0x02.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> bootSector(std::uint16_t bytesPerSector, std::uint8_t clusterCode,
                                     std::uint64_t totalSectors, std::uint64_t mftCluster) {
  // The filler is 0xA5 rather than zero so the parser cannot pass on zeroed fields it never sets;
  // only the OEM name at 3, bytes per sector at 0x0B, the cluster code at 0x0D, total sectors at
  // 0x28 and the MFT cluster at 0x30 are written.
  std::vector<std::uint8_t> b(4096, 0xA5);  // whatever follows the boot sector
  std::memcpy(&b[3], "NTFS    ", 8);
  put(b, 0x0B, bytesPerSector, 2);
  b[0x0D] = clusterCode;
  put(b, 0x28, totalSectors, 8);
  put(b, 0x30, mftCluster, 8);
  return b;
}

TEST(NtfsBootSectorTest, GeometryFollowsTheBootSectorFields) {
  struct Case {
    std::uint16_t bytesPerSector;
    std::uint8_t clusterCode;
    std::uint64_t totalSectors;
    std::uint32_t bytesPerCluster;
    std::uint64_t totalClusters;
  };
  // Clusters are total sectors divided by sectors per cluster, rounded down: code 4 gives
  // 2048-byte clusters and 99999 / 4 = 24999; code 0xF7 gives 2^9 = 512 sectors, 262144-byte
  // clusters and 2^20 / 512 = 2048 clusters.
  for (const Case& c : {Case{512, 1, 99999, 512, 99999}, Case{512, 4, 99999, 2048, 24999},
                        Case{512, 8, 99999, 4096, 12499}, Case{4096, 1, 1000, 4096, 1000},
                        Case{512, 0xF7, 1 << 20, 512 << 9, 2048}}) {  // 2^(256-0xF7) sectors
    SCOPED_TRACE(c.bytesPerCluster);
    // The MFT at cluster 4 lies inside every volume built here.
    MemorySource source(bootSector(c.bytesPerSector, c.clusterCode, c.totalSectors, 4));
    auto g = bootSectorGeometry(source);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->bytesPerSector, c.bytesPerSector);
    EXPECT_EQ(g->bytesPerCluster, c.bytesPerCluster);
    EXPECT_EQ(g->totalClusters, c.totalClusters);
  }
}

TEST(NtfsBootSectorTest, SectorsPerClusterCodesUpTo0x80AreCountsAndAboveItPowersOfTwo) {
  struct Case {
    std::uint8_t code;
    std::uint64_t sectorsPerCluster;  // 0: no sound boot sector
  };
  // Codes above 0x80 give 2^(256 - code) sectors: 0xFF gives 2, and 0xF4 gives 4096 sectors, 2 MiB
  // clusters at 512 bytes a sector, the largest accepted.
  const Case cases[] = {
      {0x01, 1},    {0x02, 2},    {0x04, 4},    {0x08, 8},    {0x10, 16},   {0x20, 32},
      {0x40, 64},   {0x80, 128},  {0xFF, 2},    {0xFE, 4},    {0xFD, 8},    {0xFC, 16},
      {0xFB, 32},   {0xFA, 64},   {0xF9, 128},  {0xF8, 256},  {0xF7, 512},  {0xF6, 1024},
      {0xF5, 2048}, {0xF4, 4096},
      {0x00, 0},  // no sectors
      {0x03, 0},  {0x7F, 0},  // counts that are no power of two
      {0xF3, 0},  // 4 MiB clusters
      {0xE1, 0},  {0xE0, 0},  {0xC0, 0},  {0x81, 0},  // shifts of 31, 32, 64 and 127
  };
  // 2^24 sectors divide evenly by every accepted count up to 4096, so the expected cluster count
  // is exact.
  constexpr std::uint64_t totalSectors = 1 << 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    MemorySource source(bootSector(512, c.code, totalSectors, 4));
    auto g = bootSectorGeometry(source);
    if (c.sectorsPerCluster == 0) {
      EXPECT_EQ(g.error(), err::InvalidFunction);
      continue;
    }
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->bytesPerCluster, c.sectorsPerCluster * 512);
    EXPECT_EQ(g->totalClusters, totalSectors / c.sectorsPerCluster);
  }
}

TEST(NtfsBootSectorTest, AnUnsoundBootSectorIsNoNtfsVolume) {
  auto wrongName = bootSector(512, 8, 99999, 4);
  std::memcpy(&wrongName[3], "FAT32   ", 8);
  // With 8 sectors per cluster and 99999 sectors the volume has 12499 clusters, numbered 0 to
  // 12498, so an MFT at 12499 lies outside it; 7 sectors make no whole cluster; code 0xF0 means
  // 2^16 sectors of 512 bytes; the 100-byte zero buffer lacks the NTFS name.
  const std::vector<std::vector<std::uint8_t>> cases = {
      wrongName,
      bootSector(500, 8, 99999, 4),     // sector size not a power of two
      bootSector(512, 0, 99999, 4),     // no sectors per cluster
      bootSector(512, 3, 99999, 4),     // not a power of two
      bootSector(512, 0xF0, 99999, 4),  // 32 MiB clusters
      bootSector(512, 8, 7, 4),         // no whole cluster
      bootSector(512, 8, 99999, 12499), // MFT past the end
      std::vector<std::uint8_t>(100, 0),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    MemorySource source(cases[i]);
    // Every unsound case gives InvalidFunction, the same error the reader tests expect from a
    // volume without NTFS.
    EXPECT_EQ(bootSectorGeometry(source).error(), err::InvalidFunction);
  }
}

}  // namespace
