/*
 * Reads and writes flat "name = value" files. Reading lower-cases names, skips blank and '#' lines
 * and lets the last duplicate win. Writing emits the pairs in the map's sorted order and replaces
 * the file whole.
 */
#include "platform/linux/conf_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"

namespace platform::host {

namespace {
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::map<std::string, std::string> readConf(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    // Lines without '=' are ignored; only the first '=' splits, so a value may contain more.
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    out[name] = trim(line.substr(eq + 1));
  }
  return out;
}

void writeConf(const std::filesystem::path& path,
               const std::map<std::string, std::string>& values) {
  std::ostringstream out;
  // Names are written as stored; readConf lower-cases them when the file is read back.
  for (const auto& [name, value] : values) out << name << " = " << value << "\n";
  // Replaced whole, so that its directory shows the change.
  if (!replaceFile(path, out.str())) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace platform::host
