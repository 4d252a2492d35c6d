// A parsed INF file: sections of "key = field, field..." lines with comments,
// line continuations, quoted fields and %string% substitution.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct InfLine {
  std::string key;                  // "" for a line without "="
  std::vector<std::string> fields;  // after substitution, quotes removed
};

class InfFile {
 public:
  static InfFile parse(const std::string& text);

  // The lines of a section (names compare case-insensitively); empty when
  // the section is missing.
  const std::vector<InfLine>& section(const std::string& name) const;
  bool hasSection(const std::string& name) const;
  // The fields of the first line with this key in a section.
  std::optional<std::vector<std::string>> entry(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::vector<InfLine>> sections_;  // by folded name
};

// The folder of a directory id (10, 11, 12) as a drive path; "" when unknown.
std::string infDirectory(const std::string& dirid);

}  // namespace platform
