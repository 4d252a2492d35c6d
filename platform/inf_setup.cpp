/*
 * Carries out one install section of an INF file. runInfSection parses the command text, maps the
 * INF path to a host path, reads and parses the file, and walks the section's CopyFiles, AddReg
 * and DelReg directives in order. The AddService lines of the ".Services" section follow.
 * copyFiles resolves a destination from DestinationDirs and copies from the INF's folder; addReg
 * and delReg touch only local-machine keys. Per-directive failures are skipped without changing
 * the status; refused copies are listed in the result.
 */
#include "platform/inf_setup.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/files.h"
#include "platform/inf_file.h"
#include "platform/registry.h"
#include "platform/registry_tree.h"
#include "platform/service.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

namespace addreg {
// These are flag bits of an AddReg line's fourth field. TypeMask keeps the type-selecting bits, so
// Dword (0x10001), Multi and Expand survive masking while NoClobber and Append are dropped.
constexpr std::uint32_t Binary = 0x1, NoClobber = 0x2, Append = 0x8, Multi = 0x10000, Expand = 0x20000, Dword = 0x10001,
                        TypeMask = 0xFFFF0001;
}

std::uint32_t number(const std::string& text) {
  // Base 0 accepts decimal, "0x" hex and leading-0 octal; text that is not a number gives 0, so
  // missing flags mean a plain string.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

std::string field(const std::vector<std::string>& f, std::size_t i) { return i < f.size() ? f[i] : ""; }

// A file name of a CopyFiles list stays below its folder: relative, without
// a drive and without a ".." part.
bool staysBelow(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() >= 2 && name[1] == ':')) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      // Only a part that is exactly ".." is refused; "..a" or "a.." pass.
      if (i - start == 2 && name.compare(start, 2, "..") == 0) return false;
      start = i + 1;
    }
  }
  return true;
}

// The name as a host path below its folder (either separator).
fs::path relativeName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool localMachine(const std::string& root) {
  const std::string r = foldCase(root);
  return r == "hklm" || r == "hkey_local_machine";
}

// The value an AddReg line sets; nullopt for a type this runner does not know.
std::optional<RegValue> lineValue(std::uint32_t type, const std::vector<std::string>& f) {
  switch (type) {
    case 0:
      return RegValue::string(field(f, 4));
    case addreg::Expand:
      return RegValue::string(field(f, 4), ValueType::ExpandString);
    case addreg::Dword:
      return RegValue::dword(number(field(f, 4)));
    case addreg::Multi:
      return RegValue::multiString(f.size() > 4 ? std::vector<std::string>(f.begin() + 4, f.end())
                                                : std::vector<std::string>{});
    case addreg::Binary: {
      std::vector<std::uint8_t> bytes;
      // Fields are parsed as hex, so "ff" and "0xff" both give 255; only the low byte of a larger
      // number is kept.
      for (std::size_t i = 4; i < f.size(); ++i)
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(f[i].c_str(), nullptr, 16)));
      return RegValue::binary(std::move(bytes));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

SetupResult InfSetup::runInfSection(const std::string& commandText) {
  SetupResult result;
  // "<section> <flags> <path>"; the path may hold blanks.
  const auto first = commandText.find(' ');
  // Two blanks are needed: "Install 132 C:\a b\x.inf" gives section "Install" and path "C:\a
  // b\x.inf".
  const auto second = first == std::string::npos ? std::string::npos : commandText.find(' ', first + 1);
  if (second == std::string::npos) {
    result.status = Status::failure(err::InvalidParameter);
    return result;
  }
  const std::string sectionName = commandText.substr(0, first);
  std::string path = commandText.substr(second + 1);
  fs::path infPath = files_->hostPath(path);
  // An unchanged result means the path had no drive letter, so backslashes become host separators
  // and the path is used as it is.
  if (infPath == fs::path(path)) {
    for (char& c : path)
      if (c == '\\') c = '/';
    infPath = path;
  }
  std::error_code ec;
  std::ifstream in;
  if (!fs::is_directory(infPath, ec)) in.open(infPath, std::ios::binary);
  if (!in.is_open()) {
    result.status = Status::failure(fs::exists(infPath, ec) ? err::AccessDenied : err::FileNotFound);
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const InfFile inf = InfFile::parse(text.str());
  if (!inf.hasSection(sectionName)) return result;

  for (const InfLine& line : inf.section(sectionName)) {
    const std::string key = foldCase(line.key);
    // Each field names one list or section, so "CopyFiles = a, b" runs both in order; other keys
    // are ignored.
    for (const std::string& name : line.fields) {
      if (key == "copyfiles") {
        copyFiles(inf, infPath.parent_path(), name, result.refused);
      } else if (key == "addreg") {
        for (const InfLine& regLine : inf.section(name)) addReg(regLine);
      } else if (key == "delreg") {
        for (const InfLine& regLine : inf.section(name)) delReg(regLine);
      }
    }
  }
  for (const InfLine& line : inf.section(sectionName + ".Services"))
    if (foldCase(line.key) == "addservice") addService(inf, line.fields);
  return result;
}

void InfSetup::copyFiles(const InfFile& inf, const fs::path& source, const std::string& list,
                         std::vector<std::string>& refused) {
  // Uses the list's own DestinationDirs entry, else DefaultDestDir: a known directory id plus an
  // optional subfolder, e.g. "11,drivers" gives C:\Windows\system32\drivers through hostPath. An
  // empty path skips the copy.
  auto destination = [&](const std::string& section) {
    auto dirs = inf.entry("DestinationDirs", section);
    if (!dirs) dirs = inf.entry("DestinationDirs", "DefaultDestDir");
    if (!dirs || dirs->empty()) return fs::path();
    const std::string dir = infDirectory(dirs->front());
    if (dir.empty()) return fs::path();
    const std::string sub = field(*dirs, 1);
    return files_->hostPath(sub.empty() ? dir : dir + "\\" + sub);
  };
  auto copy = [&](const fs::path& to, const std::string& target, const std::string& from) {
    if (to.empty()) return;
    // Both names are checked; the first that leaves its folder is reported and nothing is copied.
    for (const std::string* name : {&target, &from}) {
      if (!staysBelow(*name)) {
        refused.push_back("CopyFiles refused for " + *name + ": the name leaves its folder");
        return;
      }
    }
    const fs::path file = to / relativeName(target);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::copy_file(source / relativeName(from), file, fs::copy_options::overwrite_existing, ec);
  };
  if (!list.empty() && list.front() == '@') {
    copy(destination(""), list.substr(1), list.substr(1));
    return;
  }
  const fs::path to = destination(list);
  for (const InfLine& l : inf.section(list)) {
    const std::string target = field(l.fields, 0);
    const std::string from = field(l.fields, 1);
    // Field 0 is the destination name and field 1 the source name, which defaults to it; lines
    // without a target are skipped.
    if (!target.empty()) copy(to, target, from.empty() ? target : from);
  }
}

void InfSetup::addReg(const InfLine& line) {
  const auto& f = line.fields;
  if (!localMachine(field(f, 0))) return;
  auto key = registry_->openOrCreate(field(f, 1));
  if (!key || f.size() < 3) return;
  const std::string name = field(f, 2);
  const std::uint32_t flags = number(field(f, 3));
  const std::uint32_t type = flags & addreg::TypeMask;
  if ((flags & addreg::NoClobber) && (*key)->get(name)) return;
  std::optional<RegValue> value = lineValue(type, f);
  if (!value) return;
  // Append merges into an existing multi-string, keeping order and skipping duplicates: {a,b} plus
  // {b,c} gives {a,b,c}. A value of another type is replaced.
  if (type == addreg::Multi && (flags & addreg::Append)) {
    auto existing = (*key)->get(name);
    std::vector<std::string> names =
        existing && existing->type == ValueType::MultiString ? existing->texts() : std::vector<std::string>{};
    for (const std::string& n : value->texts())
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    value = RegValue::multiString(names);
  }
  (*key)->put(name, *value);
}

void InfSetup::delReg(const InfLine& line) {
  const auto& f = line.fields;
  if (!localMachine(field(f, 0))) return;
  // Root and key alone delete the whole key tree; with a value name only that value is erased.
  if (f.size() < 3) {
    registry_->removeTree(field(f, 1));
    return;
  }
  if (auto key = registry_->open(field(f, 1), KeyAccess::Full)) (*key)->erase(field(f, 2));
}

void InfSetup::addService(const InfFile& inf, const std::vector<std::string>& fields) {
  // Field 2 names the install section; its entries supply the settings, with missing ones read as
  // empty or 0.
  const std::string section = field(fields, 2);
  auto value = [&](const char* key) {
    auto e = inf.entry(section, key);
    return e && !e->empty() ? e->front() : std::string();
  };
  ServiceEntry entry;
  entry.name = field(fields, 0);
  entry.displayName = value("DisplayName");
  entry.commandLine = value("ServiceBinary");
  entry.type = number(value("ServiceType"));
  entry.start = static_cast<StartMode>(number(value("StartType")));
  entry.errorControl = number(value("ErrorControl"));
  if (!services_->connect()) return;
  auto created = services_->create(entry);
  // A new service goes on only to get its group; any failure other than an existing service ends
  // here.
  if (!created && created.error() != err::ServiceExists) return;
  // An existing service takes the section's configuration.
  auto key = registry_->open(serviceKeyPath(entry.name), KeyAccess::Full);
  if (!key) return;
  // Only an existing service has its values rewritten from the section.
  if (!created) {
    (*key)->put("Type", RegValue::dword(entry.type));
    (*key)->put("Start", RegValue::dword(static_cast<std::uint32_t>(entry.start)));
    (*key)->put("ErrorControl", RegValue::dword(entry.errorControl));
    (*key)->put("ImagePath", RegValue::string(entry.commandLine, ValueType::ExpandString));
    (*key)->put("DisplayName", RegValue::string(entry.displayName));
  }
  if (std::string group = value("LoadOrderGroup"); !group.empty()) (*key)->put("Group", RegValue::string(group));
}

}  // namespace platform
