// Local files addressed by drive-letter paths.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

class Files {
 public:
  virtual ~Files() = default;
  // "X:\a\b" or "X:/a/b" -> <drives>/X/a/b (the letter in upper case);
  // any other path is a host path and stays as it is.
  virtual std::filesystem::path hostPath(const std::string& path) = 0;
};

// The mapping itself, below a given drives directory.
std::filesystem::path mapDrivePath(const std::filesystem::path& drives, const std::string& path);

}  // namespace platform
