// Storage over the machine root: disk images (or block devices), volumes
// derived from their partition tables and from volumes.d, snapshot devices,
// mount points, share locks and injected faults.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ntfs.h"
#include "platform/storage.h"

namespace platform::host {

class LinuxStorage : public Storage {
 public:
  // Without a root, every call uses platform::machineRoot().
  explicit LinuxStorage(std::shared_ptr<Ntfs> ntfs,
                        std::optional<std::filesystem::path> root = std::nullopt);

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

 private:
  std::filesystem::path root() const;
  std::shared_ptr<Ntfs> ntfs_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace platform::host
