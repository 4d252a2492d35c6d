// The control device over the stand-in driver's directory (kv_device_dir.h).
#pragma once

#include <filesystem>

#include "platform/change_device.h"

namespace platform {

class LinuxChangeDevice : public ChangeDevice {
 public:
  // The device of the machine root `root`.
  explicit LinuxChangeDevice(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::unique_ptr<ControlHandle>> open(const std::string& name) override;

 private:
  std::filesystem::path root_;
};

}  // namespace platform
