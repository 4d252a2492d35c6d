/*
 * Turns command-line text into unsigned 64-bit values; parseSize strips one K, M or G suffix,
 * either case, and scales parseNumber's result by 2^10, 2^20 or 2^30.
 */
#include "tools/kmachine/sizes.h"

#include <cctype>
#include <stdexcept>

namespace kmachine {

std::uint64_t parseNumber(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoull accepts leading blanks and a wrapping minus sign, so partial parses and a leading '-'
  // are rejected here.
  if (text.empty() || used != text.size() || text[0] == '-')
    throw UsageError("not a number: " + text);
  return v;
}

std::uint64_t parseSize(const std::string& text) {
  if (text.empty()) throw UsageError("empty size");
  std::uint64_t unit = 1;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': unit = 1ull << 10; break;
    case 'M': unit = 1ull << 20; break;
    case 'G': unit = 1ull << 30; break;
    default: return parseNumber(text);
  }
  std::uint64_t v = parseNumber(text.substr(0, text.size() - 1));
  if (v > UINT64_MAX / unit) throw UsageError("size too large: " + text);
  return v * unit;
}

}  // namespace kmachine
