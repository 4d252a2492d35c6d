// Drive-letter paths below a test's own directory.
#pragma once

#include <vector>

#include "platform/files.h"

namespace platform {

class FakeFiles : public Files {
 public:
  struct TimesCall {
    std::string path;
    bool directory;
    FileTimes times;
  };

  explicit FakeFiles(std::filesystem::path drives = "drives") : drives_(std::move(drives)) {}
  std::filesystem::path hostPath(const std::string& path) override { return mapDrivePath(drives_, path); }
  // Records the call; the path opens when it exists (a directory only as one).
  TimesOutcome setTimes(const std::string& path, bool directory, const FileTimes& times) override {
    timesSet.push_back({path, directory, times});
    const auto host = hostPath(path);
    TimesOutcome outcome;
    outcome.opened = std::filesystem::exists(host) && (directory || !std::filesystem::is_directory(host));
    if (!outcome.opened) outcome.set = Status::failure(err::FileNotFound);
    return outcome;
  }

  std::vector<TimesCall> timesSet;

 private:
  std::filesystem::path drives_;
};

}  // namespace platform
