// Code points to and from UTF-8 and UTF-16, shared by the text conversions.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Decodes the UTF-8 sequence at text[i] into `cp` and moves `i` past it;
// false for a malformed, truncated, overlong or surrogate sequence, `i` left.
bool decodeUtf8(const std::string& text, std::size_t& i, char32_t& cp);
// Appends `cp` (at most 0x10FFFF) as one UTF-8 sequence.
void appendUtf8(std::string& out, char32_t cp);
// Appends `cp` as one UTF-16 unit, or as a surrogate pair above 0xFFFF.
void appendUtf16(std::u16string& out, char32_t cp);

}  // namespace platform
