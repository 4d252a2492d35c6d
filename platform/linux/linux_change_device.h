// The control device over the stand-in driver's directory (kv_device_dir.h).
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/change_device.h"

namespace platform {

class LinuxChangeDevice : public ChangeDevice {
 public:
  // The device of the machine root `root`; a fetch from an empty queue
  // waits at most `emptyFetchWait` for a record.
  explicit LinuxChangeDevice(std::filesystem::path root,
                             std::chrono::milliseconds emptyFetchWait = std::chrono::milliseconds(50))
      : root_(std::move(root)), emptyFetchWait_(emptyFetchWait) {}
  Result<std::unique_ptr<ControlHandle>> open(const std::string& name) override;
  // The machine root missing, the device missing from it, or held by
  // another agent.
  std::string openFailureCause(Code error) const override;

 private:
  std::filesystem::path root_;
  std::chrono::milliseconds emptyFetchWait_;
};

}  // namespace platform
