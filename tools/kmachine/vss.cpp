// kmachine vss: the snapshot service's writers and faults, and its live
// snapshots.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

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

// The words after "writer add" or "writer component".
Args after(const Args& a, std::size_t n) { return Args(a.begin() + static_cast<std::ptrdiff_t>(n), a.end()); }

std::string guidOption(const Options& o, const std::string& key) {
  if (auto v = o.value(key)) {
    if (!platform::host::parseGuid(*v)) throw UsageError("not a GUID: " + *v);
    return *v;
  }
  return platform::host::guidText(platform::host::randomGuid());
}

int writerAdd(const Args& a) {
  const Options o(after(a, 2), {{"class", true},
                                {"instance", true},
                                {"restore-method", true},
                                {"restore-conditions", true},
                                {"reboot"},
                                {"exclude", true},
                                {"state", true},
                                {"failure", true}});
  const std::string name = o.positional(1, 1, "vss writer add <name> [options]")[0];
  std::ostringstream s;
  s << "[writer " << name << "]\n"
    << "class = " << guidOption(o, "class") << "\n"
    << "instance = " << guidOption(o, "instance") << "\n";
  for (const auto& [k, v] : o.given()) {
    if (k == "restore-method") s << "restoreMethod = " << v << "\n";
    else if (k == "restore-conditions") s << "restoreConditions = " << v << "\n";
    else if (k == "reboot") s << "rebootRequired = 1\n";
    else if (k == "exclude") s << "exclude = " << v << "\n";
    else if (k == "failure") s << "failure = " << v << "\n";
    else if (k == "state") {
      auto eq = v.find('=');
      if (eq == std::string::npos) throw UsageError("expected --state <Step>=<n>, got " + v);
      s << "state." << v.substr(0, eq) << " = " << v.substr(eq + 1) << "\n";
    }
  }
  append(vssDir() / "writers.conf", s.str());
  return 0;
}

int writerComponent(const Args& a) {
  const Options o(after(a, 2), {{"logical", true},
                                {"caption", true},
                                {"type", true},
                                {"selectable"},
                                {"notify"},
                                {"file", true},
                                {"database", true},
                                {"log", true}});
  const Args names = o.positional(2, 2, "vss writer component <writer> <name> [options]");
  std::ostringstream s;
  s << "[component " << names[0] << "/" << names[1] << "]\n";
  for (const auto& [k, v] : o.given()) {
    if (k == "logical") s << "logicalPath = " << v << "\n";
    else if (k == "caption") s << "caption = " << v << "\n";
    else if (k == "type") s << "type = " << v << "\n";
    else if (k == "selectable") s << "selectable = 1\n";
    else if (k == "notify") s << "notify = 1\n";
    else s << k << " = " << v << "\n";  // file, database, log
  }
  append(vssDir() / "writers.conf", s.str());
  return 0;
}

// The operations of the snapshot service that take a fault: the
// asynchronous ones also a delay or a hang.
const std::vector<std::string> kTimedOperations = {"PrepareForBackup", "DoSnapshotSet", "BackupComplete",
                                                   "GatherWriterMetadata", "GatherWriterStatus"};
const std::vector<std::string> kOtherOperations = {
    "CreateSession",  "InitializeForBackup", "SetBackupState",     "GetWriterMetadata",     "AddComponent",
    "StartSnapshotSet", "AddToSnapshotSet",  "GetWriterStatus",    "SetBackupSucceeded",    "SaveAsXML",
    "GetSnapshotProperties", "Query"};

// "      <Operation> `what`: " and the names, in lines of at most 100 columns.
std::string operationsHelp(const std::string& what, const std::vector<std::string>& names) {
  std::string out, line = "      <Operation> " + what + ":";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string word = " " + names[i] + (i + 1 < names.size() ? "," : "");
    if (line.size() + word.size() > 100) {
      out += line + "\n";
      line = "       ";
    }
    line += word;
  }
  return out + line + "\n";
}

bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

int fault(const Args& a) {
  if (a.size() == 2 && a[1] == "clear") {
    std::error_code ec;
    fs::remove(vssDir() / "faults", ec);
    return 0;
  }
  const bool hang = a.size() == 3 && a[2] == "hang";
  if (!hang && !(a.size() == 4 && (a[2] == "fail" || a[2] == "delay")))
    throw UsageError("expected vss fault <Operation> fail <code> | delay <n>[ms|s] | hang | vss fault clear");
  const bool timed = among(kTimedOperations, a[1]);
  if (!timed && !among(kOtherOperations, a[1]))
    throw UsageError("unknown snapshot operation " + a[1] + " (kmachine vss --help lists them)");
  if (!timed && a[2] != "fail") throw UsageError(a[1] + " takes a fail fault only");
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
  if (a.empty()) throw UsageError("missing command: vss writer|fault|list ...");
  if (a[0] == "fault") return fault(a);
  if (a[0] == "list") {
    Options(after(a, 1), {}).positional(0, 0, "vss list");
    return list();
  }
  if (a[0] != "writer") throw UsageError("unknown vss command " + a[0]);
  if (a.size() < 2) throw UsageError("missing command: vss writer add|component|clear ...");
  if (a[1] == "add") return writerAdd(a);
  if (a[1] == "component") return writerComponent(a);
  if (a[1] != "clear") throw UsageError("unknown vss writer command " + a[1]);
  Options(after(a, 2), {}).positional(0, 0, "vss writer clear");
  std::error_code ec;
  fs::remove(vssDir() / "writers.conf", ec);
  return 0;
}

const Registration reg(
    "vss",
    "vss writer add <name> [--class {g}] [--instance {g}] [--restore-method n] [--restore-conditions n]\n"
    "      [--reboot] [--exclude path|spec[|r]] [--state <Step>=<n>] [--failure <code>]\n"
    "  vss writer component <writer> <name> [--logical p] [--caption c] [--type database|filegroup]\n"
    "      [--selectable] [--notify] [--file|--database|--log path|spec[|r]]\n"
    "  vss writer clear | vss fault <Operation> fail <code> | delay <n>[ms|s] | hang | vss fault clear\n" +
        operationsHelp("for fail, delay or hang", kTimedOperations) + operationsHelp("for fail only", kOtherOperations) +
        "  vss list",
    vss);

const InitStep init([](const fs::path& r, const Args&) {
  fs::create_directories(r / "vss");
  fs::create_directories(r / "snapshots");
});

}  // namespace
}  // namespace kmachine
