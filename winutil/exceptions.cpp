/*
 * Builds the texts of the agent's exceptions: a location suffix from the raising function's
 * signature and line, and system-error suffixes taken from a code or from the thread's last error.
 * Also holds the shutdown check and a UTF-8 to UTF-16 conversion that raises on input it cannot
 * decode.
 */
#include "winutil/exceptions.h"

#include "platform/error.h"
#include "platform/utf.h"
#include "winutil/service_state.h"

namespace winutil {

void WinUtilException::setLocation(const std::string& funcsig, int line) {
  // The suffix is appended, so a second call adds a second suffix; a line of 0 prints as "(f:-)".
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
  // The code is printed as signed, so 0x80070005 reads as -2147024891.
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

std::u16string UTF8ToUTF16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  // The loop has no increment: decodeUtf8 moves i past each sequence, and any sequence it cannot
  // decode raises instead of being replaced.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!platform::decodeUtf8(text, i, cp))
      throw winutil::AgentException("Failed to convert file name to wide characters",
                                    WINUTIL_LOCATION);
    platform::appendUtf16(out, cp);
  }
  out.push_back(u'\0');
  return out;
}
