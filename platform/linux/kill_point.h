// A test hook: the process dies by SIGKILL at the named point of its work,
// so that tests can check what every other process sees after such a death.
// The point is armed by the environment variable KESTRAD_KILL_POINT, read at
// start-up, or by armKillPoint in a forked child.
#pragma once

namespace platform {

namespace detail {
extern const char* armedKillPoint;
[[noreturn]] void die();
bool named(const char* point);
}  // namespace detail

inline void killPoint(const char* point) {
  if (detail::armedKillPoint && detail::named(point)) detail::die();
}

void armKillPoint(const char* point);

}  // namespace platform
