#pragma once

#include <filesystem>

#include "platform/files.h"

namespace platform {

// Drive letters live under <root>/drives.
class LinuxFiles : public Files {
 public:
  // The extended attribute that keeps the creation time (8 bytes, little-endian).
  static constexpr const char* creationTimeAttribute = "user.kestrad.creationtime";

  explicit LinuxFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path hostPath(const std::string& path) override { return mapDrivePath(root_ / "drives", path); }
  // Access and write times for real; the creation time in the extended
  // attribute where the file system allows it.
  Status setTimes(int descriptor, const FileTimes& times) override;

 private:
  std::filesystem::path root_;
};

}  // namespace platform
