/*
 * Parses INF text into sections of keyed lines, stored by folded section name. Text first becomes
 * logical lines with comments stripped and continuations joined. Those lines are grouped under the
 * latest "[name]" header and split at their first unquoted "=". After the [Strings] table is read,
 * every value is split into fields with %name% substitution. Lookups fold the requested name the
 * same way, so case never matters.
 */
#include "platform/inf_file.h"

#include <sstream>

#include "platform/registry_tree.h"

namespace platform {

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Logical lines: comments (outside quotes) removed, "\" continuations joined.
std::vector<std::string> logicalLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string raw, pending;
  while (std::getline(in, raw)) {
    std::string line;
    bool quoted = false;
    for (char c : raw) {
      // Each quote flips the state, so a ';' between quotes stays text rather than starting a
      // comment; a doubled quote flips twice and leaves the state as it was.
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) break;
      line.push_back(c);
    }
    line = trim(line);
    // A trailing backslash, seen after trimming, joins this line to the next; pending keeps
    // gathering until a line without one, or the end of input, flushes it.
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    pending += line;
    // Lines that are empty once comments are gone are dropped, so parse never sees an empty line
    // and can call front() on each.
    if (!trim(pending).empty()) out.push_back(trim(pending));
    pending.clear();
  }
  if (!trim(pending).empty()) out.push_back(trim(pending));
  return out;
}

// Splits at commas outside quotes; a field that was quoted keeps its blanks.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, hadQuotes = false;
  auto finish = [&] {
    fields.push_back(hadQuotes ? field : trim(field));
    field.clear();
    hadQuotes = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Inside quotes a doubled quote stands for one quote character: "a""b" yields a"b.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        if (!quoted && !hadQuotes) field = trim(field);
        quoted = !quoted;
        hadQuotes = true;
      }
    } else if (c == ',' && !quoted) {
      finish();
    } else {
      field.push_back(c);
    }
  }
  // The last field is always pushed, so an empty value yields one empty field and "a," yields two.
  finish();
  return fields;
}

// %name% from [Strings] or a directory id; "%%" is a percent sign; an
// unknown name stays as it is.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' with no later '%' is copied as plain text.
    const auto close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out.push_back(text[i]);
      continue;
    }
    const std::string name = text.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out.push_back('%');
    } else if (auto it = strings.find(foldCase(name)); it != strings.end()) {
      out += it->second;
    } else if (std::string dir = infDirectory(name); !dir.empty()) {
      out += dir;
    } else {
      out += text.substr(i, close - i + 1);
    }
    // Jumping to the closing '%' means it never opens another name: "%a%b%" substitutes a and
    // keeps "b%" as written.
    i = close;
  }
  return out;
}

const std::vector<InfLine> kNoLines;

}  // namespace

std::string infDirectory(const std::string& dirid) {
  if (dirid == "10") return "C:\\Windows";
  if (dirid == "11") return "C:\\Windows\\system32";
  if (dirid == "12") return "C:\\Windows\\system32\\drivers";
  return "";
}

InfFile InfFile::parse(const std::string& text) {
  struct RawLine {
    std::string key, value;
    bool hasKey;
  };
  std::map<std::string, std::vector<RawLine>> raw;
  std::vector<RawLine>* current = nullptr;
  for (const std::string& line : logicalLines(text)) {
    // A missing ']' takes the rest of the line as the name; headers with the same folded name
    // append to one section.
    if (line.front() == '[') {
      const auto close = line.find(']');
      current = &raw[foldCase(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)))];
      continue;
    }
    if (!current) continue;
    // The key ends at the first "=" outside quotes.
    bool quoted = false;
    std::size_t eq = std::string::npos;
    for (std::size_t i = 0; i < line.size() && eq == std::string::npos; ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '=' && !quoted) eq = i;
    }
    if (eq == std::string::npos)
      current->push_back({"", line, false});
    else
      current->push_back({trim(line.substr(0, eq)), line.substr(eq + 1), true});
  }

  std::map<std::string, std::string> strings;
  // Indexing raw creates an empty "strings" section when the file has none, so that section then
  // exists in the result too. String values are taken from their first field without any %name%
  // expansion.
  for (const RawLine& l : raw["strings"]) {
    if (!l.hasKey) continue;
    auto f = splitFields(l.value);
    strings[foldCase(l.key)] = f.empty() ? "" : f[0];
  }

  InfFile inf;
  for (auto& [name, lines] : raw) {
    auto& out = inf.sections_[name];
    for (const RawLine& l : lines) {
      // Keys are substituted too, and values are split before substitution, so commas produced by
      // a %name% do not create extra fields.
      InfLine parsed{substitute(l.key, strings), {}};
      for (const std::string& f : splitFields(l.value)) parsed.fields.push_back(substitute(f, strings));
      out.push_back(std::move(parsed));
    }
  }
  return inf;
}

const std::vector<InfLine>& InfFile::section(const std::string& name) const {
  auto it = sections_.find(foldCase(name));
  return it == sections_.end() ? kNoLines : it->second;
}

bool InfFile::hasSection(const std::string& name) const { return sections_.count(foldCase(name)) != 0; }

std::optional<std::vector<std::string>> InfFile::entry(const std::string& sectionName, const std::string& key) const {
  // Both sides are folded, so key case is ignored; the first matching line wins and later
  // duplicates are never seen.
  for (const InfLine& l : section(sectionName))
    if (foldCase(l.key) == foldCase(key)) return l.fields;
  return std::nullopt;
}

}  // namespace platform
