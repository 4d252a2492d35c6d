// "name = value" files of the machine root (disk and volume confs).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace platform::host {

// Names are lower-cased; blank lines and lines starting with '#' are
// skipped. A missing file gives an empty map.
std::map<std::string, std::string> readConf(const std::filesystem::path& path);
void writeConf(const std::filesystem::path& path, const std::map<std::string, std::string>& values);

}  // namespace platform::host
