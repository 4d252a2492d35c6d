/*
 * Converts between GUIDs and their braced hex text, lends platform calls a writable wide buffer
 * that is copied back into its string when the buffer is destroyed, and maps paths to mount points
 * and volume names through the platform storage layer. Failed platform calls store a last error
 * from errno or report their result through the VSS_CHECK macros, while input that cannot be
 * parsed raises a bare result code or winutil::AgentException. FormatLocalFileTime turns a count
 * of 100-nanosecond ticks since the file-time epoch into local date and time text.
 */
#include "winutil/vssclient/vss_utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/function_tracer.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/wide_text.h"

namespace {

// Buffer size for throughBuffer: longer texts are cut to 260 characters.
constexpr std::size_t maxPath = 260;
// Lowercase, zero-padded hex; the last eight fields print one byte each as two digits.
constexpr const wchar_t* guidFormat =
    L"{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}";

// Returns -1 for any other character, which parseGuid treats as a failure.
int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool parseGuid(const std::wstring& text, VSS_ID& out) {
  // Each '#' marks a hex digit and every other character must match exactly; the pattern is 38
  // characters long, so any other length is rejected.
  static const wchar_t pattern[] = L"{########-####-####-####-############}";
  if (text.size() != sizeof pattern / sizeof pattern[0] - 1) return false;
  std::uint8_t bytes[16];
  int nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] != L'#') {
      if (text[i] != pattern[i]) return false;
      continue;
    }
    int v = hexDigit(text[i]);
    if (v < 0) return false;
    // An even nibble sets a byte's high half and the following odd one fills its low half; the 32
    // digits fill all 16 bytes.
    if (nibble % 2 == 0) bytes[nibble / 2] = static_cast<std::uint8_t>(v << 4);
    else bytes[nibble / 2] |= static_cast<std::uint8_t>(v);
    ++nibble;
  }
  // Bytes are read big-endian, so "{01234567-..." gives a = 0x01234567; the fourth group fills
  // d[0] and d[1] and the last group d[2] to d[7].
  out.a = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
          (std::uint32_t(bytes[2]) << 8) | bytes[3];
  out.b = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out.c = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) out.d[i] = bytes[8 + i];
  return true;
}

// The text of a platform result as a buffer of `chars` characters holds it.
std::wstring throughBuffer(const std::string& text, std::size_t chars) {
  // The buffer is scoped inside the braces so its destructor writes the copied text back into
  // target before it is returned.
  std::wstring target(chars, L'\0');
  {
    WString2Buffer buffer(target);
    std::wstring wide = winutil::widen(text);
    // wcsncpy pads shorter text with nulls, and the buffer's extra trailing null ends longer text,
    // so the result holds at most `chars` characters.
    std::wcsncpy(buffer, wide.c_str(), chars);
  }
  return target;
}

}  // namespace

// The copy gets one extra null, so a callee may write the string's length plus a terminator.
WString2Buffer::WString2Buffer(std::wstring& text) : text_(text), buffer_(text) {
  buffer_.push_back(L'\0');
}

// Assigning c_str() cuts at the first null, e.g. 100 null characters with 38 printed into them
// leave a 38-character string.
WString2Buffer::~WString2Buffer() { text_ = buffer_.c_str(); }

std::wstring guidText(const VSS_ID& g) {
  wchar_t buf[64];
  std::swprintf(buf, 64, guidFormat, g.a, g.b, g.c, g.d[0], g.d[1], g.d[2], g.d[3], g.d[4],
                g.d[5], g.d[6], g.d[7]);
  return buf;
}

VSS_ID WString2Guid(const std::wstring& text) {
  VSS_TRACER(L"WString2Guid");
  VSS_ID guid;
  if (!parseGuid(text, guid)) {
    ft.WriteLine(L"ERROR: The std::string '%s' is not formatted as a GUID!", text.c_str());
    // Raises a bare std::uint32_t, not an exception class, so callers must catch that type.
    throw std::uint32_t{platform::snap::InvalidArg};
  }
  return guid;
}

std::wstring Guid2WString(const VSS_ID& g) {
  VSS_TRACER(L"Guid2WString");
  // The temporary WString2Buffer trims these 100 characters to the printed 38 when it is
  // destroyed, before the string is returned.
  std::wstring guidString(100, L'\0');
  VSS_CHECK_COM(
      L"StringCchPrintfW(WString2Buffer(guidString), guidString.length(), WSTR_GUID_FMT, GUID_PRINTF_ARG(guid))",
      std::swprintf(WString2Buffer(guidString), guidString.length(), guidFormat, g.a, g.b, g.c,
                    g.d[0], g.d[1], g.d[2], g.d[3], g.d[4], g.d[5], g.d[6], g.d[7]) < 0
          ? platform::snap::InvalidArg
          : platform::snap::Ok);
  return guidString;
}

std::wstring WStringFromBSTR(const std::optional<std::string>& text) {
  return text ? winutil::widen(*text) : std::wstring();
}

void WriteFile(const std::wstring& file, const std::wstring& contents) {
  VSS_TRACER(L"WriteFile");
  ft.WriteLine(L"Writing the file '%s' ...", file.c_str());
  const auto host = platform::files().hostPath(winutil::narrow(file));
  // Creates the file or truncates an existing one; errno is turned into the platform last error
  // before the check reads it.
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) platform::setLastError(platform::fromErrno(errno));
  VSS_CHECK_WIN32(L"CreateFile", fd >= 0, L"L\"CreateFile\"");
  // Closes the descriptor on every way out of the function, including a throw from the write
  // check.
  struct Closer {
    int fd;
    ~Closer() { if (fd >= 0) ::close(fd); }
  } closer{fd};
  std::u16string units;
  // Each wide character is appended as UTF-16 code units, and the added null counts in the byte
  // size, e.g. "ab" gives 3 units and 6 bytes.
  for (wchar_t c : contents) platform::appendUtf16(units, static_cast<char32_t>(c));
  units.push_back(u'\0');
  const auto cbWrite = static_cast<std::uint32_t>(units.size() * sizeof(char16_t));
  ssize_t written = ::write(fd, units.data(), cbWrite);
  if (written < 0) platform::setLastError(platform::fromErrno(errno));
  VSS_CHECK_WIN32(L"WriteFile(hFile, (LPWSTR)contents.c_str(), cbWrite, &dwWritten, NULL)",
                  written >= 0);
}

// Picks the shortest of the volume's mount point names, keeping the first on a tie; with no names
// the result is empty.
std::wstring GetDisplayNameForVolume(const std::wstring& volumeName) {
  VSS_TRACER(L"GetDisplayNameForVolume");
  auto names = platform::storage().mountPoints(winutil::narrow(volumeName));
  VSS_CHECK_WIN32(
      L"GetVolumePathNamesForVolumeNameW((LPCWSTR)volumeName.c_str(), WString2Buffer(volumeMountPoints), (DWORD)volumeMountPoints.length(), &dwRequired)",
      names.ok());
  // When the lookup fails and the check does not end the call, an empty name is returned.
  if (!names.ok()) return std::wstring();
  std::wstring best;
  bool first = true;
  for (const auto& name : names.value()) {
    std::wstring wide = winutil::widen(name);
    if (first || wide.size() < best.size()) best = wide;
    first = false;
  }
  return best;
}

// The path gets a trailing backslash before its mount point is looked up; a failed lookup throws
// with the platform code and the name of the converted result code.
std::wstring GetUniqueVolumeNameForPath(const std::wstring& pathWithoutBackslash) {
  VSS_TRACER(L"GetUniqueVolumeNameForPath");
  ft.WriteLine(L"- Get volume path name for %s ...", pathWithoutBackslash.c_str());
  const std::wstring path = EnsureTrailingBackslash(pathWithoutBackslash);
  auto mountPoint = platform::storage().mountPointOf(winutil::narrow(path));
  if (!mountPoint.ok()) {
    const platform::Code error = mountPoint.error();
    throw winutil::AgentException(
        "GetVolumePathNameW failed for path " + winutil::narrow(path) + " (" +
            std::to_string(error) + "): " +
            winutil::narrow(GetHResultName(platform::fromSystemError(error))),
        WINUTIL_LOCATION);
  }
  const std::wstring volumeRootPath = throughBuffer(mountPoint.value(), maxPath);
  ft.WriteLine(L"- Path name: %s ...", volumeRootPath.c_str());
  auto volumeName = platform::storage().volumeAt(winutil::narrow(volumeRootPath));
  // When no volume is found at the mount point, the mount point path itself is returned.
  if (!volumeName.ok()) return volumeRootPath;
  // The volume name is looked up once more to get the unique name that is returned.
  auto unique = platform::storage().volumeAt(volumeName.value());
  VSS_CHECK_WIN32(
      L"GetVolumeNameForVolumeMountPointW((LPCWSTR)volumeName.c_str(), WString2Buffer(volumeUniqueName), (DWORD)volumeUniqueName.length())",
      unique.ok());
  const std::wstring volumeUniqueName =
      throughBuffer(unique.ok() ? unique.value() : std::string(), maxPath);
  ft.WriteLine(L"- Unique volume name: %s ...", volumeUniqueName.c_str());
  return volumeUniqueName;
}

std::wstring EnsureTrailingBackslash(const std::wstring& text) {
  if (!text.empty() && text.back() == L'\\') return text;
  return text + L"\\";
}

std::wstring FormatLocalFileTime(std::uint64_t fileTime) {
  // Dividing by 10000000 gives seconds, and subtracting the seconds between the file-time epoch
  // and the Unix epoch gives a time_t.
  constexpr std::int64_t unixEpochSeconds = 11644473600LL;
  std::time_t seconds = static_cast<std::time_t>(static_cast<std::int64_t>(fileTime / 10000000) -
                                                 unixEpochSeconds);
  std::tm local{};
  std::string date, time;
  // If the local time cannot be computed, date and time stay empty and the result is a single
  // blank.
  if (localtime_r(&seconds, &local)) {
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%x", &local)) date = buf;
    if (std::strftime(buf, sizeof buf, "%X", &local)) time = buf;
  }
  return winutil::widen(date + " " + time);
}
