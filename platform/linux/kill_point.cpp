/*
 * Holds the armed point, read from KESTRAD_KILL_POINT during static initialisation and null when
 * unset, and ends the process by SIGKILL, so no handler or destructor runs.
 */
#include "platform/linux/kill_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace platform {

const char* detail::armedKillPoint = std::getenv("KESTRAD_KILL_POINT");

bool detail::named(const char* point) { return std::strcmp(armedKillPoint, point) == 0; }

void detail::die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();  // not reached
}

void armKillPoint(const char* point) { detail::armedKillPoint = point; }

}  // namespace platform
