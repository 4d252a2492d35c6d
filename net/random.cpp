#include "net/random.h"

#include "net/key_exception.h"
#include "platform/error.h"

#include <sys/random.h>

#include <cerrno>

namespace Net {

std::string secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = getrandom(&out[filled], count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::setLastError(platform::fromErrno(errno));
      throw KeyException(winutil::lastErrorText("error reading secure random bytes"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace Net
