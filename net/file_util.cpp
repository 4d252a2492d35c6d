/*
 * Reads and checks the agent's small files through host paths. Failures raise AgentFileException,
 * which carries the path as shownName renders it, with the thread's last error set beforehand.
 * openRegular refuses anything but a regular file. readExistingFile caps the size at maxFileSize,
 * both from fstat and while reading, and keepAside renames without replacing. The
 * control-character helpers walk the text one UTF-8 sequence at a time, so continuation bytes are
 * never taken for C1 controls, and shownName uses the same walk to escape controls as <U+XXXX>.
 */
#include "net/file_util.h"

#include "net/byte_order.h"
#include "net/code.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "winutil/exceptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace FileUtil {

namespace {

[[noreturn]] void fileError(const char* message, const std::string& path) {
  throw AgentFileException(message, shownName(path));
}

// Sets the thread's last error from errno first; the other overload raises with whatever last
// error is already set.
[[noreturn]] void fileError(const char* message, const std::string& path, int error) {
  platform::setLastError(platform::fromErrno(error));
  fileError(message, path);
}

}  // namespace

std::filesystem::path hostPath(const std::string& path) { return platform::files().hostPath(path); }

Descriptor openRegular(const std::filesystem::path& file, struct stat& info) {
  Descriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!opened) {
    platform::setLastError(platform::fromErrno(errno));
    return opened;
  }
  // fstat on the open descriptor judges the very file that was opened, whatever the path names
  // later.
  if (::fstat(opened.get(), &info) != 0) {
    platform::setLastError(platform::fromErrno(errno));
    // Returning an empty Descriptor lets `opened` close the file as it leaves scope.
    return Descriptor();
  }
  if (S_ISREG(info.st_mode)) return opened;
  // A directory says so, where the system would call it denied.
  platform::setLastError(S_ISDIR(info.st_mode) ? platform::err::DirectoryNotSupported : platform::err::NotSupported);
  return Descriptor();
}

bool readAtMost(int file, std::size_t limit, std::string& text) {
  char buffer[4096];
  text.clear();
  while (text.size() < limit) {
    // Never asks for more than the limit, so a limit of maxFileSize + 1 reads at most that many
    // bytes.
    const ssize_t n = ::read(file, buffer, std::min(sizeof buffer, limit - text.size()));
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file ends the loop early, with success.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool writeAll(int file, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < count;) {
    const ssize_t n = ::write(file, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readFile(const std::string& path) {
  try {
    return readExistingFile(path);
  } catch (const AgentFileException&) {
    return "";
  }
}

bool exists(const std::string& path) {
  struct stat info;
  // lstat does not follow the link, so a dangling link still counts as existing.
  if (::lstat(hostPath(path).c_str(), &info) == 0) return true;
  // A path through a file names nothing either.
  if (errno != ENOENT && errno != ENOTDIR) fileError("failed to open", path, errno);
  return false;
}

std::string readExistingFile(const std::string& path) {
  struct stat info;
  const Descriptor file = openRegular(hostPath(path), info);
  if (!file) {
    // Both errors come from openRegular finding something other than a regular file, and they are
    // reported as a read failure; other causes are reported as an open failure.
    const bool notAFile = platform::lastError() == platform::err::DirectoryNotSupported ||
                          platform::lastError() == platform::err::NotSupported;
    fileError(notAFile ? "failed to read" : "failed to open", path);
  }
  std::string text;
  // The size from fstat refuses an obviously large file before any byte is read.
  if (static_cast<std::uintmax_t>(info.st_size) > maxFileSize) {
    platform::setLastError(platform::err::FileTooLarge);
    fileError("failed to read", path);
  }
  // Reads one byte beyond the cap, so a file that grew after fstat is still caught: 65537 bytes
  // read means too large.
  if (!readAtMost(file.get(), maxFileSize + 1, text)) fileError("failed to read", path, errno);
  if (text.size() > maxFileSize) {
    platform::setLastError(platform::err::FileTooLarge);
    fileError("failed to read", path);
  }
  return text;
}

std::string keepAside(const std::string& path, const std::string& suffix) {
  const std::filesystem::path from = hostPath(path);
  // With suffix ".old" it tries path.old, then path.old-1, path.old-2, and so on until a name is
  // free.
  for (unsigned taken = 0;; ++taken) {
    const std::string aside = path + suffix + (taken == 0 ? "" : "-" + std::to_string(taken));
    // RENAME_NOREPLACE makes the check and the rename one step, so a name that is taken fails with
    // EEXIST instead of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, hostPath(aside).c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) fileError("failed to keep aside", path, errno);
  }
}

namespace {

// The length in bytes of the control character that begins at `at`, with
// its code point; 0 when none does.
std::size_t controlCharacterAt(const std::string& text, std::size_t at, unsigned& code) {
  // Bytes past the end read as 0, which matches none of the multi-byte patterns below.
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  if (byte(0) < 0x20 || byte(0) == 0x7F) {
    code = byte(0);
    return 1;
  }
  // C2 80 to C2 9F encode U+0080 to U+009F, so the code point is the second byte itself.
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    code = byte(1);
    return 2;
  }
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    // E2 80 A8 gives 0x2000 + 0x28 = U+2028.
    code = 0x2000 + (byte(2) - 0x80);
    return 3;
  }
  // A C1 byte of its own, in no UTF-8 sequence: an 8-bit terminal obeys it.
  if (byte(0) >= 0x80 && byte(0) <= 0x9F) {
    code = byte(0);
    return 1;
  }
  return 0;
}

// The length of the UTF-8 sequence that begins at `at`, 1 for a byte that
// begins none, so that the bytes within a sequence are never judged alone.
std::size_t characterAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  const unsigned lead = byte(0);
  // C0, C1 and F5 upwards never lead a valid sequence, so they stand alone with length 1.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4                                    ? 4
                                                                                               : 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

bool holdsControlCharacter(const std::string& text) {
  unsigned code;
  // Steps over whole sequences, so the 0x85 inside E2 80 85 is never judged as a C1 byte.
  for (std::size_t at = 0; at < text.size(); at += characterAt(text, at))
    if (controlCharacterAt(text, at, code) != 0) return true;
  return false;
}

std::string shownName(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    unsigned code;
    const std::size_t length = controlCharacterAt(text, at, code);
    if (length == 0) {
      const std::size_t character = characterAt(text, at);
      // A sequence that is not a control is copied unchanged and whole.
      out.append(text, at, character);
      at += character;
      continue;
    }
    out += "<U+";
    // Always four hex digits: a newline gives <U+000A> and U+2028 gives <U+2028>.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
    out += ">";
    at += length;
  }
  return out;
}

void verifyMagic(std::istream& in, std::uint32_t expected) {
  // Missing bytes count as zero.
  unsigned char bytes[4] = {};
  // A short stream leaves the fail state set, so the read fails even though the zero-filled value
  // is shown.
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  const auto value = static_cast<std::uint32_t>(Net::readBigEndian(bytes, 4));
  if (!in || value != expected)
    throw winutil::AgentException("Invalid magic number (" + Net::hex(value) + ") expected (" +
                                      Net::hex(expected) + ")",
                                  WINUTIL_LOCATION);
}

}  // namespace FileUtil
