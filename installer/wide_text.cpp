/*
 * Converts between UTF-16 and UTF-8 by way of code points, replacing any unpaired surrogate or
 * undecodable byte with U+FFFD.
 */
#include "installer/wide_text.h"

#include "platform/utf.h"

namespace pellmark {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

std::string narrow(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and
      // the low half is skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    platform::appendUtf8(out, c);
  }
  return out;
}

std::u16string widen(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    if (!platform::decodeUtf8(text, i, c)) {
      c = kReplacement;
      // i moves only through decodeUtf8 or through this one-byte step past a bad byte.
      ++i;
    }
    platform::appendUtf16(out, c);
  }
  return out;
}

}  // namespace pellmark
