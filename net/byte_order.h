// Big-endian integers, as every integer travels on the wire and in key files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Net {

// Appends the low `bytes` bytes of `value`, most significant first.
inline void appendBigEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::uint64_t readBigEndian(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace Net
