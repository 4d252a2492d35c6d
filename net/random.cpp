/*
 * Fills a string of the asked length from the process's secure random source and raises
 * KeyException when the source fails.
 */
#include "net/random.h"

#include "net/key_exception.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace Net {

std::string secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (!platform::process().secureRandom(reinterpret_cast<std::uint8_t*>(&out[0]), count))
    throw KeyException(winutil::lastErrorText("error reading secure random bytes"));
  return out;
}

}  // namespace Net
