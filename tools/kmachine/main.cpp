// kmachine: builds and drives a stand-in machine root.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

namespace fs = std::filesystem;

// One registered command group: its usage line and its handler.
struct Entry {
  std::string usage;
  Handler handler;
};
// Built on first use, so Registration objects in other files can add to it during static
// initialization whatever order those files initialize in.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
struct Step {
  std::function<void(const fs::path&, const Args&)> run;
  std::vector<OptionSpec> options;
};
// Steps run in registration order, which across files follows static initialization, an order the
// language does not fix.
std::vector<Step>& initSteps() {
  static std::vector<Step> s;
  return s;
}
// Set by --machine or by init; root() prefers it over KESTRAD_MACHINE.
fs::path currentRoot;

bool isHelp(const std::string& word) { return word == "--help" || word == "-h"; }

// "--help" or "-h" among the command's own words: not among the arguments
// that `svc start <name>` hands to the service, nor the texts of --strings.
bool asksForHelp(const std::string& cmd, const Args& rest) {
  // For "svc start <name> ..." only the first two words belong to the command, so "svc start web
  // --help" passes --help to the service.
  const std::size_t own = cmd == "svc" && rest.size() > 2 && rest[0] == "start" ? 2 : rest.size();
  // Scanning stops at --strings, so a record text of "-h" is not a help request.
  for (std::size_t i = 0; i < own && rest[i] != "--strings"; ++i)
    if (isHelp(rest[i])) return true;
  return false;
}

const char kProgramUsage[] =
    "usage: kmachine [--machine <root>] <command> ...\n"
    "  The machine root is --machine, else $KESTRAD_MACHINE; it must exist (see init).\n"
    "  kmachine --help, kmachine <command> --help: the usage of every command or of one.\n"
    "  Exit status: 0 done, 1 failed, 2 a command line kmachine cannot take.\n";

std::string initUsage() {
  return "init <root> [--os <major>.<minor>.<build>:<service pack>:<ws|dc|server>:<amd64|x86>"
         "[:r2][:enterprise|datacenter|blade|personal]...] [--no-os]\n"
         "      creates the machine root (default --os 6.1.7601:SP1:server:amd64; --no-os: no OS identity)";
}

void printUsage(std::ostream& out) {
  out << kProgramUsage << "  " << initUsage() << "\n";
  for (const auto& [name, e] : table()) out << "  " << e.usage << "\n";
}

// Parses the union of every step's options in one pass, so an option that no step knows fails
// before any directory is made.
int init(const Args& args) {
  std::vector<OptionSpec> specs;
  for (const auto& step : initSteps()) specs.insert(specs.end(), step.options.begin(), step.options.end());
  const Options o(args, specs);
  // The root word also becomes currentRoot, so root() called inside the steps returns it.
  currentRoot = o.positional(1, 1, "init <root> [options]")[0];
  Args opts;
  // Rebuilds the options as words for the steps: flags go back without their stored "1", valued
  // options as "--name value", so --os=6.1.7601:SP1:ws:x86 becomes --os and 6.1.7601:SP1:ws:x86.
  for (const auto& [name, value] : o.given()) {
    opts.push_back("--" + name);
    const bool flag = std::any_of(specs.begin(), specs.end(),
                                  [&](const OptionSpec& s) { return s.name == name && !s.takesValue; });
    if (!flag) opts.push_back(value);
  }
  fs::create_directories(currentRoot);
  for (const auto& step : initSteps()) step.run(currentRoot, opts);
  return 0;
}

// Runs one command: its help when it asks for it, else its handler on an
// existing machine root.
int runCommand(const std::string& cmd, const Args& rest) {
  // Looked up before the try so the usage text is at hand in the error handlers; main has already
  // checked that cmd is known.
  const std::string usage = cmd == "init" ? initUsage() : table().at(cmd).usage;
  try {
    // Help is answered before the root check, so it works without a machine root.
    if (asksForHelp(cmd, rest)) {
      std::cout << "usage: kmachine [--machine <root>] " << usage << "\n";
      return 0;
    }
    if (cmd == "init") return init(rest);
    const fs::path r = root();
    std::error_code ec;
    // Only init may run without an existing root directory; the error_code overload reports a
    // failed check as false instead of throwing.
    if (!fs::is_directory(r, ec))
      throw std::runtime_error("machine root " + r.string() + " does not exist (kmachine init <root> makes one)");
    return table().at(cmd).handler(rest);
  } catch (const UsageError& e) {
    std::cerr << "kmachine " << cmd << ": " << e.what() << "\n"
              << "usage: kmachine [--machine <root>] " << usage << "\n";
    return 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "kmachine " << cmd << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kmachine " << cmd << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

// A later registration of the same group replaces the earlier one.
Registration::Registration(std::string group, std::string usage, Handler handler) {
  table()[group] = Entry{std::move(usage), std::move(handler)};
}

InitStep::InitStep(std::function<void(const fs::path&, const Args&)> step, std::vector<OptionSpec> options) {
  initSteps().push_back({std::move(step), std::move(options)});
}

fs::path root() {
  if (!currentRoot.empty()) return currentRoot;
  // An empty variable counts as unset.
  if (const char* env = std::getenv("KESTRAD_MACHINE"); env && *env) return env;
  throw UsageError("no machine root: set KESTRAD_MACHINE or pass --machine <root>");
}

}  // namespace kmachine

int main(int argc, char** argv) {
  using namespace kmachine;
  Args args(argv + 1, argv + argc);
  try {
    // Leading --machine options are consumed in turn and the last one wins; each value is also
    // exported as KESTRAD_MACHINE for this process and anything it starts.
    while (!args.empty() && args[0].rfind("--machine", 0) == 0) {
      std::string value;
      if (args[0] == "--machine" && args.size() >= 2) {
        value = args[1];
        args.erase(args.begin(), args.begin() + 2);
      } else if (args[0].rfind("--machine=", 0) == 0) {
        // 10 is the length of "--machine=".
        value = args[0].substr(10);
        args.erase(args.begin());
      } else {
        // "--machine" as the last word lacks its value; any other word starting with --machine,
        // such as --machines, is an unknown option.
        throw UsageError(args[0] == "--machine" ? "--machine needs a value" : "unknown option " + args[0]);
      }
      if (value.empty()) throw UsageError("--machine needs a value");
      currentRoot = value;
      ::setenv("KESTRAD_MACHINE", value.c_str(), 1);
    }
    // Program-wide help is given only when it comes first after the root options.
    if (!args.empty() && (isHelp(args[0]) || args[0] == "help")) {
      printUsage(std::cout);
      return 0;
    }
    if (args.empty()) throw UsageError("no command given");
    const std::string cmd = args[0];
    // Any other word starting with a dash is rejected before the command lookup.
    if (cmd.rfind("-", 0) == 0) throw UsageError("unknown option " + cmd);
    if (cmd != "init" && !table().count(cmd)) throw UsageError("unknown command " + cmd);
    return runCommand(cmd, Args(args.begin() + 1, args.end()));
  } catch (const UsageError& e) {
    std::cerr << "kmachine: " << e.what() << "\n";
    printUsage(std::cerr);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kmachine: " << e.what() << "\n";
    return 1;
  }
}
