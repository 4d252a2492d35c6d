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

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace FileUtil {

namespace {

[[noreturn]] void fileError(const char* message, const std::string& path, int error) {
  // A directory where a file is read says so, where the system would call it denied.
  platform::setLastError(error == EISDIR ? platform::err::DirectoryNotSupported : platform::fromErrno(error));
  throw AgentFileException(message, path);
}

}  // namespace

std::filesystem::path hostPath(const std::string& path) { return platform::files().hostPath(path); }

std::string readFile(const std::string& path) {
  std::ifstream in(hostPath(path), std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat info;
  if (::stat(hostPath(path).c_str(), &info) == 0) return true;
  // A path through a file names nothing either.
  if (errno != ENOENT && errno != ENOTDIR) fileError("failed to open", path, errno);
  return false;
}

std::string readExistingFile(const std::string& path) {
  const int fd = ::open(hostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fileError("failed to open", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fileError("failed to read", path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string keepAside(const std::string& path, const std::string& suffix) {
  const std::filesystem::path from = hostPath(path);
  for (unsigned taken = 0;; ++taken) {
    const std::string aside = path + suffix + (taken == 0 ? "" : "-" + std::to_string(taken));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, hostPath(aside).c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) fileError("failed to keep aside", path, errno);
  }
}

void verifyMagic(std::istream& in, std::uint32_t expected) {
  // Missing bytes count as zero.
  unsigned char bytes[4] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  const auto value = static_cast<std::uint32_t>(Net::readBigEndian(bytes, 4));
  if (!in || value != expected)
    throw winutil::AgentException("Invalid magic number (" + Net::hex(value) + ") expected (" +
                                      Net::hex(expected) + ")",
                                  WINUTIL_LOCATION);
}

}  // namespace FileUtil
