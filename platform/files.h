// Local files addressed by drive-letter paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace platform {

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FileTimes {
  std::uint64_t created = 0;
  std::uint64_t accessed = 0;
  std::uint64_t written = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // "X:\a\b" or "X:/a/b" -> <drives>/X/a/b (the letter in upper case);
  // any other path is a host path and stays as it is.
  virtual std::filesystem::path hostPath(const std::string& path) = 0;
  // Sets the three times of an open file or directory.
  virtual Status setTimes(int descriptor, const FileTimes& times) = 0;
};

// The mapping itself, below a given drives directory.
std::filesystem::path mapDrivePath(const std::filesystem::path& drives, const std::string& path);

}  // namespace platform
