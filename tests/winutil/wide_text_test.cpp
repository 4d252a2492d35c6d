/*
 * Checks that winutil::narrow and widen convert between wide strings and UTF-8 for characters of
 * one to four UTF-8 bytes. Input they cannot encode becomes '?' when narrowing and U+FFFD when
 * widening.
 */
#include "winutil/wide_text.h"

#include <gtest/gtest.h>

namespace {

TEST(WideText, RoundTripsEveryUtf8Length) {
  const std::wstring text = L"a\u00e9\u20ac\U0001F600";
  const std::string utf8 = winutil::narrow(text);
  EXPECT_EQ(utf8, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(winutil::widen(utf8), text);
}

TEST(WideText, UnencodableInputIsReplaced) {
  EXPECT_EQ(winutil::narrow(std::wstring{L'x', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}), "x??");
  EXPECT_EQ(winutil::widen("a\xff\xc3"), (std::wstring{L'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(winutil::widen("\xc0\xaf"), (std::wstring{0xFFFD, 0xFFFD}));  // overlong '/'
}

}  // namespace
