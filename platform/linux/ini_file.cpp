/*
 * Parses INI-style text into an ordered list of sections, each an ordered list of key/value pairs,
 * with section and key lookups compared through foldCase. parse sends every entry through set, so
 * a repeated header or key merges into the first one seen, and entries placed before any header
 * land in an unnamed section kept first. text writes the sections back in order, dropping comments
 * and the original spacing.
 */
#include "platform/linux/ini_file.h"

#include <sstream>

#include "platform/linux/host_files.h"
#include "platform/registry_tree.h"

namespace platform {

namespace {
// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF ones; an
// all-blank line becomes empty.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}
}  // namespace

IniFile IniFile::load(const std::filesystem::path& path) {
  auto text = host::readFile(path);
  return text ? parse(*text) : IniFile{};
}

IniFile IniFile::parse(const std::string& text) {
  IniFile ini;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A header needs both brackets after trimming; "[a" has no '=' and is then dropped as an
    // ordinary line.
    if (line.front() == '[' && line.back() == ']') {
      current = trim(line.substr(1, line.size() - 2));
      // A header seen again reuses its section, so later entries join the earlier ones instead of
      // starting a second section.
      if (!ini.find(current)) ini.sections_.push_back({current, {}});
      continue;
    }
    // The split is at the first '=', so "a = b = c" gives key "a" and value "b = c"; a line with
    // no '=' is ignored.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // With no header read yet, `current` is empty and set files the entry under the unnamed
    // section.
    ini.set(current, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return ini;
}

IniFile::Section* IniFile::find(const std::string& name) {
  for (auto& s : sections_)
    if (foldCase(s.name) == foldCase(name)) return &s;
  return nullptr;
}

const IniFile::Section* IniFile::find(const std::string& name) const {
  // Shares the search with the non-const overload, which changes nothing.
  return const_cast<IniFile*>(this)->find(name);
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  for (const auto& [k, v] : s->entries)
    if (foldCase(k) == foldCase(key)) return v;
  return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const { return find(section) != nullptr; }

std::vector<std::pair<std::string, std::string>> IniFile::section(const std::string& name) const {
  const Section* s = find(name);
  return s ? s->entries : std::vector<std::pair<std::string, std::string>>{};
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  Section* s = find(section);
  if (!s) {
    // Entries before any header belong first.
    auto at = section.empty() ? sections_.begin() : sections_.end();
    s = &*sections_.insert(at, Section{section, {}});
  }
  // A key already present keeps its first spelling and only takes the new value: set("s", "Key",
  // "2") after "key = 1" leaves "key = 2".
  for (auto& [k, v] : s->entries)
    if (foldCase(k) == foldCase(key)) {
      v = value;
      return;
    }
  s->entries.emplace_back(key, value);
}

std::string IniFile::text() const {
  std::string out;
  for (const auto& s : sections_) {
    // The unnamed section is written without a header so that its entries read back as coming
    // before the first header.
    if (!s.name.empty()) out += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.entries) out += k + " = " + v + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace platform
