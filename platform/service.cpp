/*
 * Builds a service's registry key path by appending its name under the Services key.
 */
#include "platform/service.h"

namespace platform {

std::string serviceKeyPath(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

}  // namespace platform
