#include "net/file_util.h"

#include "net/byte_order.h"
#include "net/code.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "winutil/exceptions.h"

#include <fstream>
#include <iterator>

namespace FileUtil {

std::filesystem::path hostPath(const std::string& path) { return platform::files().hostPath(path); }

std::string readFile(const std::string& path) {
  std::ifstream in(hostPath(path), std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
