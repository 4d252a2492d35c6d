// Disks and volumes: physical drives, their legacy drive layout, volumes and
// their disk extents, NTFS volume data, raw reads and writes, the volume
// enumeration and mount points.
//
// Names are the device-namespace strings the callers build:
//   "\\.\PHYSICALDRIVE<n>"          a physical drive;
//   "\\?\Volume{guid}\"             a volume GUID path (enumeration, mount
//                                   points, drive kind, file-system name);
//   "\\?\Volume{guid}"              the volume device (openVolume);
//   a snapshot device object name   (openVolume, openOnVolume + "\file");
//   "X:\" or a folder path          a mount point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ntfs.h"

namespace platform {

enum class DriveKind : std::uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  Optical = 5,
  RamDisk = 6
};
enum class Media : std::uint32_t { Unknown = 0, Removable = 11, Fixed = 12 };
enum class Access { Read, Write, ReadWrite, ReadAttributes, WriteAttributes };
// None excludes every other handle on the device (SharingViolation 32 for
// the later opener, and for this opener when another handle exists).
enum class Share { None, Read, ReadWrite };
struct OpenFlags {
  bool sequential = false;
  bool unbuffered = false;  // offsets and counts must be sector multiples (else 87)
  bool backupSemantics = false;
};

// An open device handle with a file position.
class RawHandle {
 public:
  virtual ~RawHandle() = default;
  // Absolute byte position; the status is the seek's own result.
  virtual Status seek(std::uint64_t byteOffset) = 0;
  // From the position, which advances by the count; short at the end.
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t count) = 0;
  virtual Result<std::size_t> write(const std::uint8_t* buf, std::size_t count) = 0;
  // Once; later calls succeed and do nothing. The destructor closes too.
  virtual Status close() = 0;
};

struct DiskGeometry {
  Media media = Media::Unknown;
  std::uint32_t bytesPerSector = 512;
  std::uint64_t cylinders = 0;
  std::uint32_t tracksPerCylinder = 0;
  std::uint32_t sectorsPerTrack = 0;
};

// One entry of the legacy drive layout (offsets and lengths in bytes).
struct LayoutEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t type = 0;
};
struct DiskLayout {
  std::uint32_t signature = 0;
  std::vector<LayoutEntry> entries;
};

class Disk : public RawHandle {
 public:
  virtual Result<DiskGeometry> geometry() = 0;  // NotReady (21)
  virtual Result<std::uint64_t> size() = 0;     // NotReady (21)
  // For an MBR disk: four entries per partition-table sector in chain order
  // (the boot record's, then each extended record's), empty slots included.
  // InsufficientBuffer (122) when there are more than maxEntries; NotSupported
  // (50) for a GPT disk. No boot signature: no entries.
  virtual Result<DiskLayout> layout(std::size_t maxEntries) = 0;
  virtual Status rereadPartitionTable() = 0;
};

struct Extent {
  std::uint32_t disk = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class VolumeHandle : public RawHandle {
 public:
  virtual Result<std::uint64_t> length() = 0;
  // MoreData (234) when the volume has more than maxExtents extents.
  virtual Result<std::vector<Extent>> extents(std::size_t maxExtents) = 0;
  // InvalidFunction (1) on a volume that is not NTFS.
  virtual Result<NtfsGeometry> ntfsGeometry() = 0;
  virtual Result<BitmapChunk> allocation(std::uint64_t fromCluster, std::uint64_t maxBits) = 0;
};

class VolumeCursor {
 public:
  virtual ~VolumeCursor() = default;
  // "\\?\Volume{guid}\"; NoMoreFiles (18) at the end.
  virtual Result<std::string> next() = 0;
  virtual Status close() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // FileNotFound (2) when there is no such drive; SharingViolation (32).
  virtual Result<std::unique_ptr<Disk>> openDisk(const std::string& name, Access, Share,
                                                 OpenFlags) = 0;
  // A volume device ("\\?\Volume{guid}", no trailing backslash) or a snapshot
  // device object.
  virtual Result<std::unique_ptr<VolumeHandle>> openVolume(const std::string& name, Access,
                                                           Share, OpenFlags) = 0;
  // A file inside a volume or snapshot device: device + "\path\file".
  // FileNotFound when missing, AccessDenied for a directory.
  virtual Result<std::unique_ptr<VolumeFile>> openOnVolume(const std::string& path, Access,
                                                           Share) = 0;
  // Starts an enumeration; next() then gives every name, the first included.
  // NoMoreFiles (18) when there is no volume at all.
  virtual Result<std::unique_ptr<VolumeCursor>> volumes() = 0;
  // A volume GUID path or mount point with its trailing backslash gives the
  // volume's kind; anything else NoRootDir.
  virtual DriveKind driveKind(const std::string& path) = 0;
  // "NTFS", "FAT32", ...; only for names with a trailing backslash;
  // UnrecognizedVolume (1005) otherwise.
  virtual Result<std::string> fileSystemName(const std::string& root) = 0;
  // "X:\" or a folder with its backslash -> "\\?\Volume{guid}\".
  virtual Result<std::string> volumeAt(const std::string& mountPoint) = 0;
  // Drive letters first, then folders.
  virtual Result<std::vector<std::string>> mountPoints(const std::string& volume) = 0;
  // The mount point that holds path: "C:\x\y" -> "C:\".
  virtual Result<std::string> mountPointOf(const std::string& path) = 0;
};

}  // namespace platform
