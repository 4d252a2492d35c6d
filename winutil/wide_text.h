// Wide strings (one code point per wchar_t) to UTF-8 and back, independent
// of the process locale.
#pragma once

#include <string>

namespace winutil {

// Code points that UTF-8 cannot carry become '?'.
std::string narrow(const std::wstring& text);
// Malformed UTF-8 bytes become U+FFFD each.
std::wstring widen(const std::string& text);

}  // namespace winutil
