// Small helpers of the snapshot client: GUID texts, a writable buffer over a
// wide string, volume names and file-time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/snapshot.h"

using VSS_ID = platform::snap::Guid;

// A buffer of the string's length plus one characters for one call; the
// string becomes the buffer's text up to its first null when it ends.
class WString2Buffer {
 public:
  explicit WString2Buffer(std::wstring& text);
  ~WString2Buffer();
  WString2Buffer(const WString2Buffer&) = delete;
  WString2Buffer& operator=(const WString2Buffer&) = delete;
  operator wchar_t*() { return buffer_.data(); }  // NOLINT: used like the buffer itself

 private:
  std::wstring& text_;
  std::wstring buffer_;
};

// Raises the result code E_INVALIDARG (a std::uint32_t) when `text` is no GUID.
VSS_ID WString2Guid(const std::wstring& text);
// "{0123abcd-4567-89ef-0123-456789abcdef}".
std::wstring Guid2WString(const VSS_ID& guid);
// The narrow form without a tracer, for the client's own trace arguments.
std::wstring guidText(const VSS_ID& guid);
// The text of a service string; none gives "".
std::wstring WStringFromBSTR(const std::optional<std::string>& text);
// Writes `contents` and its null as UTF-16 in the machine's byte order.
void WriteFile(const std::wstring& file, const std::wstring& contents);
std::wstring GetDisplayNameForVolume(const std::wstring& volumeName);
std::wstring GetUniqueVolumeNameForPath(const std::wstring& path);
std::wstring EnsureTrailingBackslash(const std::wstring& text);
// Local short date, a blank, local time.
std::wstring FormatLocalFileTime(std::uint64_t fileTime);
