/*
 * Both directions walk the text one code point at a time through the platform UTF-8 helpers and
 * put a placeholder in place of each unit they cannot carry, so neither ever fails.
 */
#include "winutil/wide_text.h"

#include "platform/utf.h"

namespace winutil {

std::string narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const auto cp = static_cast<char32_t>(wc);
    // Surrogates and values above U+10FFFF are not Unicode scalar values, so they have no UTF-8
    // encoding.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      out.push_back('?');
    else
      platform::appendUtf8(out, cp);
  }
  return out;
}

std::wstring widen(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (platform::decodeUtf8(text, i, cp)) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
    }
  }
  return out;
}

}  // namespace winutil
