#include "platform/platform.h"

namespace platform {

// Each service of the Linux implementation is set up here.
std::unique_ptr<Platform> makeLinuxPlatform() {
  auto p = std::make_unique<Platform>();
  return p;
}

}  // namespace platform
