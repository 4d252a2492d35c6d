#include <cstdlib>
#include <iostream>

#include "agent/options.h"
#include "agent/service.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"

namespace {

[[noreturn]] void endProcess(const char* message, int status) {
  std::cout << message << std::endl;
  std::exit(status);
}

}  // namespace

void handleOptions(int argc, const char* const argv[]) {
  const platform::Result<std::string> program = platform::process().programPath();
  if (!program)
    throw winutil::AgentException("Failed to find module name of current exe", WINUTIL_LOCATION);
  theAgentOptions =
      std::make_shared<AgentOptions>(winutil::parentPath(winutil::completePath(program.value())));
  AgentOptions& options = *theAgentOptions;

  const boost::program_options::variables_map vm = readOptions(argc, argv, options);

  if (vm.count("help")) {
    printHelp(std::cout);
    std::cout.flush();
    std::exit(1);
  }
  if (vm.count("install")) {
    if (installService()) endProcess("Installed service successfully.", 0);
    endProcess("Failed to install service.", 1);
  }
  if (vm.count("vsstrace")) options.vssTrace = true;
  if (vm.count("delete")) {
    if (deleteService()) endProcess("Deleted service successfully.", 0);
    endProcess("Failed to delete service.", 1);
  }
  applyOptions(vm, options);
}
