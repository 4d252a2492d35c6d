#include "platform/platform.h"

#include "platform/linux/linux_change_device.h"

namespace platform {

// Each service of the Linux implementation is set up here.
std::unique_ptr<Platform> makeLinuxPlatform() {
  auto p = std::make_unique<Platform>();
  p->changeDevice = std::make_shared<LinuxChangeDevice>();
  return p;
}

}  // namespace platform
