// kmachine vss: the snapshot service's writers and faults, and its live
// snapshots.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/vss_machine.h"
#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

namespace fs = std::filesystem;

fs::path vssDir() { return root() / "vss"; }

void append(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  if (!platform::host::appendFile(file, text)) throw std::runtime_error("cannot write " + file.string());
}

// "--key value" pairs and "--flag" switches after the positional words.
struct Options {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> positional;
};

Options parse(const Args& a, std::size_t from, const std::vector<std::string>& switches) {
  Options o;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (a[i].rfind("--", 0) != 0) {
      o.positional.push_back(a[i]);
      continue;
    }
    const std::string key = a[i].substr(2);
    if (std::find(switches.begin(), switches.end(), key) != switches.end()) {
      o.values.emplace_back(key, "1");
    } else {
      if (i + 1 >= a.size()) throw std::runtime_error("missing value for " + a[i]);
      o.values.emplace_back(key, a[++i]);
    }
  }
  return o;
}

std::string guidOption(const Options& o, const std::string& key) {
  for (const auto& [k, v] : o.values)
    if (k == key) {
      if (!platform::host::parseGuid(v)) throw std::runtime_error("not a GUID: " + v);
      return v;
    }
  return platform::host::guidText(platform::host::randomGuid());
}

int writerAdd(const Args& a) {
  Options o = parse(a, 2, {"reboot"});
  if (o.positional.size() != 1) throw std::runtime_error("usage: vss writer add <name> [options]");
  std::ostringstream s;
  s << "[writer " << o.positional[0] << "]\n"
    << "class = " << guidOption(o, "class") << "\n"
    << "instance = " << guidOption(o, "instance") << "\n";
  for (const auto& [k, v] : o.values) {
    if (k == "restore-method") s << "restoreMethod = " << v << "\n";
    else if (k == "restore-conditions") s << "restoreConditions = " << v << "\n";
    else if (k == "reboot") s << "rebootRequired = 1\n";
    else if (k == "exclude") s << "exclude = " << v << "\n";
    else if (k == "failure") s << "failure = " << v << "\n";
    else if (k == "state") {
      auto eq = v.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--state <Step>=<n>");
      s << "state." << v.substr(0, eq) << " = " << v.substr(eq + 1) << "\n";
    } else if (k != "class" && k != "instance") {
      throw std::runtime_error("unknown option --" + k);
    }
  }
  append(vssDir() / "writers.conf", s.str());
  return 0;
}

int writerComponent(const Args& a) {
  Options o = parse(a, 2, {"selectable", "notify"});
  if (o.positional.size() != 2) throw std::runtime_error("usage: vss writer component <writer> <name> [options]");
  std::ostringstream s;
  s << "[component " << o.positional[0] << "/" << o.positional[1] << "]\n";
  for (const auto& [k, v] : o.values) {
    if (k == "logical") s << "logicalPath = " << v << "\n";
    else if (k == "caption") s << "caption = " << v << "\n";
    else if (k == "type") s << "type = " << v << "\n";
    else if (k == "selectable") s << "selectable = 1\n";
    else if (k == "notify") s << "notify = 1\n";
    else if (k == "file" || k == "database" || k == "log") s << k << " = " << v << "\n";
    else throw std::runtime_error("unknown option --" + k);
  }
  append(vssDir() / "writers.conf", s.str());
  return 0;
}

int fault(const Args& a) {
  if (a.size() == 2 && a[1] == "clear") {
    std::error_code ec;
    fs::remove(vssDir() / "faults", ec);
    return 0;
  }
  const bool hang = a.size() == 3 && a[2] == "hang";
  if (!hang && !(a.size() == 4 && (a[2] == "fail" || a[2] == "delay")))
    throw std::runtime_error("usage: vss fault <Operation> fail <code> | delay <n>[ms|s] | hang | clear");
  append(vssDir() / "faults", a[1] + " " + a[2] + (hang ? "" : " " + a[3]) + "\n");
  return 0;
}

int list() {
  for (const auto& e : platform::host::SnapshotStore(root()).list())
    std::cout << platform::host::snapshotPrefix() << e.object << " " << e.volume << " set "
              << platform::host::guidText(e.set) << " id " << platform::host::guidText(e.id) << " pid " << e.pid
              << "\n";
  return 0;
}

int vss(const Args& a) {
  if (a.size() >= 3 && a[0] == "writer" && a[1] == "add") return writerAdd(a);
  if (a.size() >= 4 && a[0] == "writer" && a[1] == "component") return writerComponent(a);
  if (a.size() == 2 && a[0] == "writer" && a[1] == "clear") {
    std::error_code ec;
    fs::remove(vssDir() / "writers.conf", ec);
    return 0;
  }
  if (!a.empty() && a[0] == "fault") return fault(a);
  if (a.size() == 1 && a[0] == "list") return list();
  throw std::runtime_error("unknown vss command");
}

const Registration reg(
    "vss",
    "vss writer add <name> [--class {g}] [--instance {g}] [--restore-method n] [--restore-conditions n]\n"
    "      [--reboot] [--exclude path|spec[|r]] [--state <Step>=<n>] [--failure <code>]\n"
    "  vss writer component <writer> <name> [--logical p] [--caption c] [--type database|filegroup]\n"
    "      [--selectable] [--notify] [--file|--database|--log path|spec[|r]]\n"
    "  vss writer clear | vss fault <Operation> fail <code> | delay <n>[ms|s] | hang | vss fault clear\n"
    "  vss list",
    vss);

const InitStep init([](const fs::path& r, const Args&) {
  fs::create_directories(r / "vss");
  fs::create_directories(r / "snapshots");
});

}  // namespace
}  // namespace kmachine
