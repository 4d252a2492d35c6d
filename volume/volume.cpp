/*
 * Describes one volume by its GUID path: the constructor derives the device path, rejects drive
 * kinds other than fixed or no-root-dir, and notes NTFS. Cluster size and count are read once
 * through the NTFS geometry and cached. Cluster reads share one sequential-scan handle opened on
 * first use, while every other query opens a fresh handle; getBlockMap streams the allocation
 * bitmap into a BlockMap chunk by chunk.
 */
#include "volume/volume.h"

#include <algorithm>
#include <iostream>

#include "platform/platform.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "winutil/exceptions.h"
#include "winutil/wide_text.h"

namespace {

constexpr std::uint32_t ntfsFileSystemType = 4;
constexpr std::uint64_t maxBlockSize = 65535;

platform::OpenFlags sequentialScan() {
  platform::OpenFlags flags;
  flags.sequential = true;
  return flags;
}

}  // namespace

Volume::Volume(const std::wstring& volumeName) : name(volumeName) {
  // The device path is the name with every trailing backslash stripped.
  deviceName = winutil::narrow(name);
  while (!deviceName.empty() && deviceName.back() == '\\') deviceName.pop_back();

  const std::string narrowName = winutil::narrow(name);
  const platform::DriveKind kind = platform::storage().driveKind(narrowName);
  driveType = static_cast<std::uint32_t>(kind);
  if (kind != platform::DriveKind::Fixed && kind != platform::DriveKind::NoRootDir)
    throw winutil::DiskException(
        "Drive type was not a fixed drive (" + std::to_string(driveType) + ")", false,
        WINUTIL_LOCATION);

  auto fileSystem = platform::storage().fileSystemName(narrowName);
  // Any other file system, or a failed query, leaves fileSystemType unchanged.
  if (fileSystem && *fileSystem == "NTFS") fileSystemType = ntfsFileSystemType;
}

Volume::~Volume() = default;

std::uint32_t Volume::getBlockSize() {
  if (!bytesPerClusterKnown) discoverVolumeData();
  return bytesPerCluster;
}

std::uint64_t Volume::getBlockCount() {
  if (!totalClustersKnown) discoverVolumeData();
  return totalClusters;
}

std::shared_ptr<platform::VolumeHandle> Volume::createFile(platform::OpenFlags flags) const {
  auto handle = platform::storage().openVolume(deviceName, platform::Access::Read,
                                               platform::Share::ReadWrite, flags);
  if (!handle)
    throw winutil::DiskException("Failed to open device " + deviceName + " for reading", true,
                                 WINUTIL_LOCATION);
  return std::shared_ptr<platform::VolumeHandle>(std::move(*handle));
}

void Volume::discoverVolumeData() {
  const auto handle = createFile({});
  auto geometry = handle->ntfsGeometry();
  if (!geometry)
    throw winutil::DiskException("Error getting device volume data", true, WINUTIL_LOCATION);
  totalClusters = geometry->totalClusters;
  bytesPerCluster = geometry->bytesPerCluster;
  // Both flags are set only after a successful query, so a throw leaves them unset and the next
  // getter asks again.
  totalClustersKnown = bytesPerClusterKnown = true;
}

void Volume::getBlockMap(BlockMap& map) const {
  const auto handle = createFile(sequentialScan());
  std::uint64_t start = 0;
  for (;;) {
    auto chunk = handle->allocation(start, bitmapChunkBits);
    // "More data" is an answer with `more` set, not a failure.
    if (!chunk)
      throw winutil::DiskException("Failed to get block bitmap", true, WINUTIL_LOCATION);
    // n is the bits this chunk delivers: all that remain when fewer than bitmapChunkBits are left,
    // which also marks the last chunk.
    const std::uint64_t n = std::min(chunk->bitsToEnd, bitmapChunkBits);
    // The answer must hold n bits rounded up to bytes: n = 13 needs 2 bytes.
    if (chunk->bits.size() < (n + 7) / 8)
      throw winutil::DiskException("Failed to get block bitmap", false, WINUTIL_LOCATION);
    map.appendBits(chunk->bits.data(), n);
    if (n == chunk->bitsToEnd) {
      std::cout << std::endl;
      return;
    }
    // The next request starts on the byte after the bits consumed: n = 13 advances start by 16.
    start += (n + 7) / 8 * 8;
  }
}

platform::VolumeHandle& Volume::prepareRead() {
  if (!readHandleOpen) {
    readHandle = createFile(sequentialScan());
    readHandleOpen = true;
  }
  if (!bytesPerClusterKnown) discoverVolumeData();
  // Checked on every read, so a cluster size over 65535 bytes fails each call.
  if (bytesPerCluster > maxBlockSize)
    throw winutil::DiskException("Block size too large", false, WINUTIL_LOCATION);
  return *readHandle;
}

std::shared_ptr<Block> Volume::getBlock(std::uint64_t n) {
  platform::VolumeHandle& handle = prepareRead();
  auto block = std::make_shared<Block>(bytesPerCluster, n);
  block->load(handle, n);
  block->computeDigest();
  return block;
}

std::uint64_t Volume::readClusters(std::uint64_t first, std::uint64_t count,
                                   std::vector<std::uint8_t>& out) {
  platform::VolumeHandle& handle = prepareRead();
  out.resize(static_cast<std::size_t>(count * bytesPerCluster));
  // The byte offset is the cluster times the cluster size: cluster 10 at 4096 bytes lies at 40960.
  // A failed seek or read returns 0.
  if (!handle.seek(first * bytesPerCluster)) return 0;
  auto read = handle.read(out.data(), out.size());
  if (!read) return 0;
  // Only whole clusters count: 10000 bytes read at 4096 bytes per cluster returns 2.
  return std::min<std::uint64_t>(*read, out.size()) / bytesPerCluster;
}

std::shared_ptr<Block> Volume::makeBlock(std::uint64_t n, const std::uint8_t* raw) {
  // Builds the block from the caller's raw bytes instead of reading the handle.
  auto block = std::make_shared<Block>(bytesPerCluster, n, std::vector<std::uint8_t>(), false, false);
  block->loadFrom(raw);
  return block;
}

std::uint64_t Volume::getCapacityBytes() const {
  auto length = createFile({})->length();
  if (!length)
    throw winutil::DiskException("Failed to get length information", true, WINUTIL_LOCATION);
  return *length;
}

std::string Volume::getDriveLetterPath() const {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string mountPoint = std::string(1, letter) + ":\\";
    auto volume = platform::storage().volumeAt(mountPoint);
    if (volume && winutil::widen(*volume) == name) return mountPoint;
  }
  return "";
}
