// In-memory, scripted storage for unit tests: disks with geometry, layout and
// bytes; volumes with extents, NTFS geometry, allocation bits, files and
// bytes; failures scripted per device and operation, read errors per offset.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage.h"

namespace platform::fake {

struct FakeFile {
  bool directory = false;
  bool resident = false;  // runs() answers HandleEof
  std::uint64_t startVcn = 0;
  std::vector<Run> runs;
};

struct FakeDisk {
  DiskGeometry geometry{Media::Fixed, 512, 0, 0, 0};
  std::uint64_t size = 0;  // 0: the length of bytes
  DiskLayout layout;
  bool gpt = false;               // layout() answers NotSupported
  std::vector<std::uint8_t> bytes;  // reads past the end are short
};

struct FakeVolume {
  std::string guidPath;  // "\\?\Volume{...}\" (or a snapshot device name)
  DriveKind kind = DriveKind::Fixed;
  std::string fileSystem = "NTFS";  // "" : fileSystemName fails
  std::vector<Extent> extents;
  std::optional<NtfsGeometry> ntfs;  // none: the NTFS requests fail (1)
  std::vector<std::uint8_t> bitmap;  // allocation bits, LSB first
  std::map<std::string, FakeFile> files;  // "\pagefile.sys" (any case)
  std::vector<std::string> mountPoints;   // "C:\", "D:\mnt\"
  std::vector<std::uint8_t> bytes;
  std::uint64_t length = 0;  // 0: the sum of the extents, else bytes
};

struct OpenRecord {
  std::string name;
  Access access;
  Share share;
  OpenFlags flags;
};

class FakeStorage : public Storage {
 public:
  FakeStorage();
  ~FakeStorage() override;

  void addDisk(std::uint32_t number, FakeDisk disk);
  // Volumes enumerate in the order added. A snapshot device is added the same
  // way, under its device name (it does not enumerate and has kind NoRootDir).
  void addVolume(FakeVolume volume);
  void addSnapshot(const std::string& deviceName, FakeVolume volume);

  // The next `times` calls of `op` on `device` fail with `code`. device is a
  // disk name ("\\.\PHYSICALDRIVE0"), a volume device name (no trailing
  // backslash) or "volumes" for the enumeration. Operations: open, geometry, size,
  // layout, reread, extents, length, ntfsGeometry, allocation, runs, seek,
  // read, write, close, first, next, closeEnum, volumeAt, fileSystemName.
  void fail(const std::string& device, const std::string& op, Code code, int times = 1);
  // Reads that start at `offset` on `device` fail with these codes, one per
  // read, before they succeed.
  void failReadAt(const std::string& device, std::uint64_t offset, std::vector<Code> codes);
  // The next read at `offset` on `device` returns at most `count` bytes.
  void shortReadAt(const std::string& device, std::uint64_t offset, std::size_t count);

  // Every open, successful or not, in call order.
  std::vector<OpenRecord> opens() const;
  // The bytes of a disk or volume device as written so far.
  std::vector<std::uint8_t> bytes(const std::string& device) const;

  Result<std::unique_ptr<Disk>> openDisk(const std::string& name, Access, Share,
                                         OpenFlags) override;
  Result<std::unique_ptr<VolumeHandle>> openVolume(const std::string& name, Access, Share,
                                                   OpenFlags) override;
  Result<std::unique_ptr<VolumeFile>> openOnVolume(const std::string& path, Access,
                                                   Share) override;
  Result<std::unique_ptr<VolumeCursor>> volumes() override;
  DriveKind driveKind(const std::string& path) override;
  Result<std::string> fileSystemName(const std::string& root) override;
  Result<std::string> volumeAt(const std::string& mountPoint) override;
  Result<std::vector<std::string>> mountPoints(const std::string& volume) override;
  Result<std::string> mountPointOf(const std::string& path) override;

  struct State;  // shared with the handles

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::fake
