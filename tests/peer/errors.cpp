/*
 * Formats a 32-bit value as eight lowercase hex digits, and builds an unexpected-code error's
 * message from the names of both codes.
 */
#include "peer/errors.h"

#include "peer/codes.h"

#include <cstdio>

namespace peer {

std::string hex32(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

UnexpectedCode::UnexpectedCode(uint32_t expected, uint32_t received)
    : ProtocolError("expected " + codeName(expected) + " but received " + codeName(received)),
      expected_(expected),
      received_(received) {}

}  // namespace peer
