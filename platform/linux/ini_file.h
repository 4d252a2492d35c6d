// machine.conf: "[section]" lines, then "key = value" lines; "#" or ";"
// starts a comment line. Keys compare case-insensitively.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class IniFile {
 public:
  // An absent or unreadable file reads as empty.
  static IniFile load(const std::filesystem::path& path);
  static IniFile parse(const std::string& text);

  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  bool hasSection(const std::string& section) const;
  // Entries of a section in file order.
  std::vector<std::pair<std::string, std::string>> section(const std::string& name) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  std::string text() const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  Section* find(const std::string& name);
  const Section* find(const std::string& name) const;
  std::vector<Section> sections_;
};

}  // namespace platform
