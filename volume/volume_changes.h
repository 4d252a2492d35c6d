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
  // size; names that cannot be had are left out, a cluster size that cannot
  // be had is asked for again (resolveGeometry).
  VolumeChanges(platform::ControlHandle* controlHandle, std::uint32_t volumeId);
  virtual ~VolumeChanges() = default;

  // The first name with a trailing backslash; "" (and a line on standard
  // output) when there is none.
  std::wstring GetVolumeName() const;
  // None while the cluster size is unknown.
  std::unique_ptr<MapBitmap> CopyChanges();
  // Starts a new generation, with the cluster size read again; the collected
  // changes when `key` is the key of the generation just ended, otherwise
  // none. None as well while the cluster size is unknown, or when it is no
  // longer the one the changes were counted in: their sectors cannot be
  // named as clusters then.
  std::unique_ptr<MapBitmap> TakeChanges(const JournalKey::Bytes& key);

  // Adds the clusters of a record (first sector, sector count). Until the
  // cluster size is known the sectors are kept as they came.
  void addSectors(std::uint64_t firstSector, std::uint64_t sectorCount);
  // Reads the cluster size when it is not known yet and turns the sectors
  // kept so far into clusters; true once it is known.
  bool resolveGeometry();
  // Carries on the generation a backup started before the driver reported
  // the volume.
  void continueGeneration(const JournalKey& key) { journalKey_ = key; }

  std::uint32_t volumeId() const { return volumeId_; }
  std::uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
  const JournalKey& journalKey() const { return journalKey_; }
  const std::vector<std::wstring>& names() const { return names_; }

 private:
  void readNames();
  bool readClusterSize();
  void addClusters(std::uint64_t firstSector, std::uint64_t sectorCount);

  std::uint32_t volumeId_;
  platform::ControlHandle* controlHandle_;
  std::unique_ptr<MapBitmap> changes_;
  std::uint32_t sectorsPerCluster_ = 8;
  bool geometryKnown_ = false;
  MapBitmap pendingSectors_;  // sectors recorded while the cluster size is unknown
  JournalKey journalKey_;
  std::vector<std::wstring> names_;
};

// A wide name with a backslash appended when it does not end in one.
std::wstring withBackslash(const std::wstring& name);
