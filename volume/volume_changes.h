// The change set of one volume seen by the change-tracking driver: its names,
// its sectors per cluster, the changed clusters and the key of the current
// generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume/journal_key.h"
#include "volume/map_bitmap.h"

namespace platform {
class ControlHandle;
}

class VolumeChanges {
 public:
  // Asks the driver for the volume's names and the volume for its cluster
  // size; what cannot be had is left out (no names, 8 sectors per cluster).
  VolumeChanges(platform::ControlHandle* controlHandle, std::uint32_t volumeId);
  virtual ~VolumeChanges() = default;

  // The first name with a trailing backslash; "" (and a line on standard
  // output) when there is none.
  std::wstring GetVolumeName() const;
  std::unique_ptr<MapBitmap> CopyChanges() const;
  // Starts a new generation; the collected changes when `key` is the key of
  // the generation just ended, otherwise none.
  std::unique_ptr<MapBitmap> TakeChanges(const JournalKey::Bytes& key);

  // Adds the clusters of a record (first sector, sector count).
  void addSectors(std::uint64_t firstSector, std::uint64_t sectorCount);

  std::uint32_t volumeId() const { return volumeId_; }
  std::uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
  const JournalKey& journalKey() const { return journalKey_; }
  const std::vector<std::wstring>& names() const { return names_; }

 private:
  void readNames();
  void readClusterSize();

  std::uint32_t volumeId_;
  platform::ControlHandle* controlHandle_;
  std::unique_ptr<MapBitmap> changes_;
  std::uint32_t sectorsPerCluster_ = 8;
  JournalKey journalKey_;
  std::vector<std::wstring> names_;
};

// A wide name with a backslash appended when it does not end in one.
std::wstring withBackslash(const std::wstring& name);
