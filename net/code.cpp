/*
 * Formats a 32-bit value as lowercase hexadecimal digits with no prefix.
 */
#include "net/code.h"

#include <cstdio>

namespace Net {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace Net
