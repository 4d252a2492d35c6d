// The 8-bit fields of request envelopes.
#pragma once

#include "net/encrypted_message.h"

#include <cstdint>

inline std::uint8_t readByte(EncryptedMessage& message) {
  std::uint8_t value = 0;
  message.read(&value, 1);
  return value;
}
