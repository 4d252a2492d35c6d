#pragma once

#include <filesystem>

#include "platform/files.h"

namespace platform {

// Drive letters live under <root>/drives.
class LinuxFiles : public Files {
 public:
  explicit LinuxFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path hostPath(const std::string& path) override { return mapDrivePath(root_ / "drives", path); }

 private:
  std::filesystem::path root_;
};

}  // namespace platform
