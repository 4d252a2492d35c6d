/*
 * Reads only the first 512 bytes of a volume, checks the NTFS name at byte 3, and derives the
 * sector size, cluster size and cluster count, rejecting any geometry outside sound bounds with
 * InvalidFunction.
 */
#include "platform/linux/ntfs_boot_sector.h"

#include <cstring>

namespace platform::host {

namespace {

constexpr std::size_t bootSectorBytes = 512;
// 2 MiB, the largest cluster accepted.
constexpr std::uint32_t largestCluster = 2u << 20;

std::uint64_t littleEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool powerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Up to 0x80 the byte is the count itself; above it, 2^(256 - v). A shift
// too wide for any sound cluster gives 0, which no check lets through.
std::uint64_t sectorsPerClusterOf(std::uint8_t code) {
  // For example, 0x08 gives 8 sectors and 0xF4 gives 2^12 = 4096.
  if (code <= 0x80) return code;
  const unsigned shift = 256u - code;
  return shift < 32 ? std::uint64_t{1} << shift : 0;
}

}  // namespace

Result<NtfsGeometry> bootSectorGeometry(ByteSource& source) {
  using R = Result<NtfsGeometry>;
  std::uint8_t boot[bootSectorBytes] = {};
  auto got = source.readAt(0, boot, sizeof boot);
  if (!got) return R(got.status());
  if (*got != sizeof boot || std::memcmp(boot + 3, "NTFS    ", 8) != 0)
    return R::failure(err::InvalidFunction);

  const auto bytesPerSector = static_cast<std::uint32_t>(littleEndian(boot + 0x0B, 2));
  const std::uint64_t sectorsPerCluster = sectorsPerClusterOf(boot[0x0D]);
  const std::uint64_t totalSectors = littleEndian(boot + 0x28, 8);
  const std::uint64_t mftCluster = littleEndian(boot + 0x30, 8);
  // Example: 512-byte sectors with code 8 give 4096-byte clusters. A sector size that is not a
  // power of two, or a cluster over 2 MiB, fails here.
  if (bytesPerSector < 256 || bytesPerSector > 4096 || !powerOfTwo(bytesPerSector) ||
      !powerOfTwo(sectorsPerCluster) || sectorsPerCluster * bytesPerSector > largestCluster)
    return R::failure(err::InvalidFunction);
  NtfsGeometry g;
  g.bytesPerSector = bytesPerSector;
  g.bytesPerCluster = static_cast<std::uint32_t>(sectorsPerCluster * bytesPerSector);
  g.totalClusters = totalSectors / sectorsPerCluster;
  // An MFT cluster at or past the end means the fields do not describe this volume.
  if (g.totalClusters == 0 || mftCluster >= g.totalClusters) return R::failure(err::InvalidFunction);
  return g;
}

}  // namespace platform::host
