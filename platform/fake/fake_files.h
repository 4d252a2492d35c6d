// Drive-letter paths below a test's own directory.
#pragma once

#include "platform/files.h"

namespace platform {

class FakeFiles : public Files {
 public:
  explicit FakeFiles(std::filesystem::path drives = "drives") : drives_(std::move(drives)) {}
  std::filesystem::path hostPath(const std::string& path) override { return mapDrivePath(drives_, path); }

 private:
  std::filesystem::path drives_;
};

}  // namespace platform
