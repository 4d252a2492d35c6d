#include "engine/restore_path.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>

namespace restore_path {

namespace {

namespace bfs = boost::filesystem;

bool isDeviceName(const std::string& part) {
  std::string base = part.substr(0, part.find('.'));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

void checkName(const std::string& part) {
  if (part == "..") throw Refused(Refusal::climbs);
  if (part.find('\0') != std::string::npos) throw Refused(Refusal::cut);
  if (part.find(':') != std::string::npos) throw Refused(Refusal::stream);
  if (isDeviceName(part)) throw Refused(Refusal::device);
}

}  // namespace

bfs::path below(const bfs::path& root, const std::string& relative) {
  bfs::path joined = root;
  // Below the first missing part nothing exists yet, so no link either.
  bool existing = true;
  for (std::size_t begin = 0; begin <= relative.size();) {
    const std::size_t end = std::min(relative.find_first_of("/\\", begin), relative.size());
    const std::string part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    checkName(part);
    joined /= part;
    if (existing) {
      const bfs::file_status status = bfs::symlink_status(joined);
      if (bfs::is_symlink(status)) throw Refused(Refusal::link);
      existing = bfs::exists(status);
    }
  }
  return joined;
}

}  // namespace restore_path
