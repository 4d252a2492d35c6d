// One volume device opened for raw reading: a volume of the machine, named
// by its volume GUID path with its trailing backslash, or a snapshot device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/storage.h"

class Block;
class BlockMap;

class Volume {
 public:
  static constexpr std::uint64_t bitmapChunkBits = 0x40000;

  explicit Volume(const std::wstring& name);
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  virtual ~Volume();

  std::string getID() const { return id; }
  std::string getDeviceName() const { return deviceName; }
  std::string getRootPath() const { return deviceName + "\\"; }
  const std::wstring& getName() const { return name; }
  std::uint32_t getFileSystemType() const { return fileSystemType; }
  std::uint32_t getDriveType() const { return driveType; }
  std::uint32_t getBlockSize();
  std::uint64_t getBlockCount();

  // Opens the device for reading (shared read and write).
  std::shared_ptr<platform::VolumeHandle> createFile(platform::OpenFlags flags) const;
  void discoverVolumeData();
  // Appends the allocation bitmap to `map`, built with getBlockCount() bits.
  void getBlockMap(BlockMap& map) const;
  std::shared_ptr<Block> getBlock(std::uint64_t n);
  // Reads clusters first .. first + count - 1 into `out`, sized to fit, with
  // one read. Returns the number of whole clusters read: fewer after a short
  // read, 0 when the seek or the read fails.
  std::uint64_t readClusters(std::uint64_t first, std::uint64_t count,
                             std::vector<std::uint8_t>& out);
  // The block of cluster n from its raw bytes (getBlockSize() of them),
  // without its digest.
  std::shared_ptr<Block> makeBlock(std::uint64_t n, const std::uint8_t* raw);
  std::uint64_t getCapacityBytes() const;
  // "X:\" for the first drive letter mounted on this volume, else "".
  std::string getDriveLetterPath() const;

 protected:
  const std::wstring name;
  std::string id;
  std::string deviceName;

 private:
  // Opens the read handle and learns the cluster size, once.
  platform::VolumeHandle& prepareRead();

  std::uint32_t driveType = 0;
  std::uint32_t fileSystemType = 0;
  std::uint64_t totalClusters = 0;
  bool totalClustersKnown = false;
  std::uint32_t bytesPerCluster = 0;
  bool bytesPerClusterKnown = false;
  std::shared_ptr<platform::VolumeHandle> readHandle;
  bool readHandleOpen = false;
};
