// Partition-table sectors: read from a disk (DiskSector) or received from
// the server to be written back (NetSector).
#pragma once

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winutil/partition.h"

namespace platform {
class RawHandle;
}

namespace winutil {

class Sector : private boost::noncopyable {
 public:
  static constexpr std::int32_t partitionTableSectorSize = 512;

  // `size` zero bytes at byte `offset` of the disk.
  Sector(std::int32_t size, std::uint64_t offset);
  virtual ~Sector() = 0;

  virtual std::string toString() const;

  std::uint8_t* getBuffer() { return buffer.data(); }
  const std::uint8_t* getBuffer() const { return buffer.data(); }
  std::uint64_t getOffset() const { return offset; }
  std::int32_t getSectorSize() const { return sectorSize; }

 protected:
  std::vector<std::uint8_t> buffer;
  std::uint64_t offset;
  std::int32_t sectorSize;
};

class NetSector : public Sector {
 public:
  using Sector::Sector;
  ~NetSector() override = default;

  // Writes the sector at its offset; raises on failure.
  bool writeToDisk(platform::RawHandle& disk);
};

class DiskSector : public Sector {
 public:
  // The 512-byte sector at LBA baseLba + relativeLba, read from `disk` (and
  // decoded when `parse` is set). Every sector is 512 bytes, whatever `size`.
  DiskSector(platform::RawHandle& disk, std::int32_t size, std::uint64_t baseLba,
             std::uint64_t relativeLba, bool parse);
  ~DiskSector() override = default;

  void loadFromDisk(platform::RawHandle& disk);
  std::vector<std::shared_ptr<Partition>> getPartitions() const { return partitions; }
  // Whether the sector ends with the boot signature 0x55 0xAA.
  bool hasBootSignature() const;
  std::string toString() const override;

 private:
  std::uint64_t baseLba;
  std::uint64_t relativeLba;
  bool parse;
  std::vector<std::shared_ptr<Partition>> partitions;
};

}  // namespace winutil
