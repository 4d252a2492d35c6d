// kmachine: builds and drives a stand-in machine root.
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include "tools/kmachine/command.h"

namespace kmachine {
namespace {
struct Entry {
  std::string usage;
  Handler handler;
};
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
std::vector<std::function<void(const std::filesystem::path&, const Args&)>>& initSteps() {
  static std::vector<std::function<void(const std::filesystem::path&, const Args&)>> s;
  return s;
}
std::filesystem::path currentRoot;

int usage() {
  std::cerr << "usage: kmachine [--machine <root>] <command> ...\n";
  std::cerr << "  init <root> [options]\n";
  for (const auto& [name, e] : table()) std::cerr << "  " << e.usage << "\n";
  return 2;
}

int init(const Args& args) {
  if (args.empty()) return usage();
  currentRoot = args[0];
  std::filesystem::create_directories(currentRoot);
  Args opts(args.begin() + 1, args.end());
  for (const auto& step : initSteps()) step(currentRoot, opts);
  return 0;
}
}  // namespace

Registration::Registration(std::string group, std::string usage, Handler handler) {
  table()[group] = Entry{std::move(usage), std::move(handler)};
}

InitStep::InitStep(std::function<void(const std::filesystem::path&, const Args&)> step) {
  initSteps().push_back(std::move(step));
}

std::filesystem::path root() {
  if (!currentRoot.empty()) return currentRoot;
  if (const char* env = std::getenv("KESTRAD_MACHINE"); env && *env) return env;
  throw std::runtime_error("no machine root: set KESTRAD_MACHINE or pass --machine <root>");
}

}  // namespace kmachine

int main(int argc, char** argv) {
  using namespace kmachine;
  Args args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "--machine") {
      currentRoot = args[1];
      ::setenv("KESTRAD_MACHINE", args[1].c_str(), 1);
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    const std::string cmd = args[0];
    Args rest(args.begin() + 1, args.end());
    if (cmd == "init") return init(rest);
    auto it = table().find(cmd);
    if (it == table().end()) return usage();
    return it->second.handler(rest);
  } catch (const std::exception& e) {
    std::cerr << "kmachine: " << e.what() << "\n";
    return 1;
  }
}
