/*
 * Maps a drive-letter path onto a host folder below a drives directory: the letter becomes an
 * upper-case subfolder and the rest is rebuilt part by part, with empty and "." parts dropped. Any
 * other path is returned unchanged.
 */
#include "platform/files.h"

#include <vector>

namespace platform {

std::filesystem::path mapDrivePath(const std::filesystem::path& drives, const std::string& path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (!drive) return path;
  // ".." stops at the drive's root, as it does on the drive itself.
  std::vector<std::string> parts;
  std::string part;
  // i runs one past the end so that the last part is flushed as if a separator followed it; "X:"
  // alone gives no parts and maps to <drives>/X.
  for (std::size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  // Clearing bit 0x20 upper-cases an ASCII letter: 'c' (0x63) becomes 'C' (0x43).
  std::filesystem::path out = drives / std::string(1, static_cast<char>(path[0] & ~0x20));
  for (const auto& p : parts) out /= p;
  return out;
}

}  // namespace platform
