// Drive-letter paths below a test's own directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/files.h"

namespace platform {

class FakeFiles : public Files {
 public:
  struct TimesCall {
    std::filesystem::path path;  // what the descriptor names
    bool directory;
    FileTimes times;
  };

  explicit FakeFiles(std::filesystem::path drives = "drives") : drives_(std::move(drives)) {}
  std::filesystem::path hostPath(const std::string& path) override { return mapDrivePath(drives_, path); }
  // Records the call, and succeeds, after `beforeTimes` when it is set.
  Status setTimes(int descriptor, const FileTimes& times) override {
    if (beforeTimes) beforeTimes(descriptor);
    struct stat info {};
    ::fstat(descriptor, &info);
    std::error_code ignored;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ignored);
    timesSet.push_back({path, S_ISDIR(info.st_mode), times});
    return Status::success();
  }

  std::vector<TimesCall> timesSet;
  std::function<void(int descriptor)> beforeTimes;

 private:
  std::filesystem::path drives_;
};

}  // namespace platform
