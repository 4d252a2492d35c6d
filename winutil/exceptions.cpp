#include "winutil/exceptions.h"

#include "platform/error.h"
#include "winutil/service_state.h"

namespace winutil {

void WinUtilException::setLocation(const std::string& funcsig, int line) {
  message_ += " (" + funcsig + ":" + (line < 1 ? std::string("-") : std::to_string(line)) + ")";
}

AgentException::AgentException(const std::string& message, const std::string& funcsig, int line)
    : WinUtilException(message) {
  setLocation(funcsig, line);
}

DiskException::DiskException(const std::string& message, bool appendLastError,
                             const std::string& funcsig, int line)
    : WinUtilException(appendLastError ? lastErrorText(message) : message, appendLastError) {
  setLocation(funcsig, line);
}

std::string errorText(const std::string& message, std::uint32_t code) {
  return message + " (" + std::to_string(static_cast<std::int32_t>(code)) +
         "): " + systemMessage(code);
}

std::string lastErrorText(const std::string& message) {
  const std::uint32_t code = platform::lastError();
  return errorText(message, code);
}

std::string systemMessage(std::uint32_t code) { return platform::systemMessage(code); }

}  // namespace winutil

AgentFileException::AgentFileException(const std::string& message, const std::string& file)
    : winutil::AgentException(winutil::lastErrorText(message + " (" + file + ")")) {}

void checkShutdown() {
  if (serviceRunning == 0) throw winutil::ShutdownException();
}

namespace {
// Decodes one code point; false on malformed input.
bool decodeUtf8(const std::string& s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra;
  if (b0 < 0x80) { cp = b0; extra = 0; }
  else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; extra = 1; }
  else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; extra = 2; }
  else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; extra = 3; }
  else return false;
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}
}  // namespace

std::u16string UTF8ToUTF16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!decodeUtf8(text, i, cp))
      throw winutil::AgentException("Failed to convert file name to wide characters",
                                    WINUTIL_LOCATION);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  out.push_back(u'\0');
  return out;
}
