// `kmachine init` step for the machine's identity, registry and event log:
//   --os <major>.<minor>.<build>:<service pack>:<ws|dc|server>:<amd64|x86>[:r2][:enterprise|datacenter|blade|personal]...
//   --no-os   leaves the OS identity unreadable
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/linux_process.h"
#include "platform/process.h"
#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

// Empty fields in the middle are kept ("a::b" gives a, "", b), but getline yields no trailing
// empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// "SP2" -> "Service Pack 2"; anything else as written.
std::string servicePackText(const std::string& s) {
  // At least one character must follow the prefix and all must be digits: "sp10" becomes Service
  // Pack 10, while "SP" and "SP1a" stay as written.
  if (s.size() > 2 && (s[0] == 'S' || s[0] == 's') && (s[1] == 'P' || s[1] == 'p') &&
      s.find_first_not_of("0123456789", 2) == std::string::npos)
    return "Service Pack " + s.substr(2);
  return s;
}

void writeOs(platform::IniFile& conf, const std::string& spec) {
  const auto f = split(spec, ':');
  const auto version = split(f.empty() ? "" : f[0], '.');
  // Needs at least four ':' fields and a three-part version; the default 6.1.7601:SP1:server:amd64
  // yields major 6, minor 1, build 7601, Service Pack 1, server, amd64.
  if (f.size() < 4 || version.size() != 3) throw UsageError("bad --os value: " + spec);
  conf.set("os", "major", version[0]);
  conf.set("os", "minor", version[1]);
  conf.set("os", "build", version[2]);
  conf.set("os", "servicePack", servicePackText(f[1]));
  // productType and arch are stored as written, without checking.
  conf.set("os", "productType", f[2]);
  conf.set("os", "arch", f[3]);
  std::uint32_t suiteMask = 0;
  bool r2 = false;
  // Fields after the fourth are flags in any order and may repeat; each suite flag ORs its bit
  // into the mask.
  for (std::size_t i = 4; i < f.size(); ++i) {
    if (f[i] == "r2") r2 = true;
    else if (f[i] == "enterprise") suiteMask |= platform::suite::Enterprise;
    else if (f[i] == "datacenter") suiteMask |= platform::suite::Datacenter;
    else if (f[i] == "blade") suiteMask |= platform::suite::Blade;
    else if (f[i] == "personal") suiteMask |= platform::suite::Personal;
    else throw UsageError("unknown --os flag: " + f[i]);
  }
  // Stored in hex with a 0x prefix; no suite flags gives 0x0.
  conf.set("os", "suiteMask", "0x" + [&] {
    std::ostringstream hex;
    hex << std::hex << suiteMask;
    return hex.str();
  }());
  conf.set("os", "serverR2", r2 ? "1" : "0");
}

const std::vector<OptionSpec> kOptions = {{"os", true}, {"no-os"}};

InitStep machineStep([](const std::filesystem::path& root, const Args& opts) {
  const Options o(opts, kOptions);
  const std::string os = o.value("os").value_or("6.1.7601:SP1:server:amd64");
  // --no-os skips writeOs, so the os section keeps whatever machine.conf was loaded with.
  const bool withOs = !o.has("no-os");
  platform::IniFile conf = platform::IniFile::load(root / "machine.conf");
  if (withOs) writeOs(conf, os);
  // Default environment entries fill only missing keys, so values already in machine.conf survive
  // another init.
  for (const auto& [k, v] : platform::defaultMachineEnvironment())
    if (!conf.get("env", k)) conf.set("env", k, v);
  if (!platform::host::replaceFile(root / "machine.conf", conf.text()))
    throw std::runtime_error("cannot write " + (root / "machine.conf").string());

  for (const char* dir : {"registry", "eventlog", "services", "drives/C/Windows/system32"})
    std::filesystem::create_directories(root / dir);
  // An existing registry store is kept; only a missing one starts empty.
  if (!std::filesystem::exists(root / "registry" / "HKLM.reg"))
    platform::host::replaceFile(root / "registry" / "HKLM.reg", "");
  // Appending an empty text leaves any existing records in the log while making sure the file is
  // there.
  platform::host::appendFile(root / "eventlog" / "Application.evt", "");
}, kOptions);

}  // namespace
}  // namespace kmachine
