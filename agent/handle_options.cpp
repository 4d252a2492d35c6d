/*
 * Builds a new process-wide AgentOptions rooted at the program's directory and parses the options
 * into it. It then handles the help, install, trace and delete switches before applying the rest.
 * Help, install and delete end the process, so the remaining settings are never applied for them.
 */
#include <iostream>

#include "agent/options.h"
#include "agent/run_agent.h"
#include "agent/service.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/function_tracer.h"

namespace {

[[noreturn]] void endWith(const char* message, int status) {
  std::cout << message << std::endl;
  endProcess(status);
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
    // Help ends with status 1, the same as a failed install or delete.
    endProcess(1);
  }
  if (vm.count("install")) {
    if (installService()) endWith("Installed service successfully.", 0);
    // Reached only when installService failed, since endWith never returns.
    endWith("Failed to install service.", 1);
  }
  if (vm.count("vsstrace")) FunctionTracer::EnableTracingMode();
  if (vm.count("delete")) {
    if (deleteService()) endWith("Deleted service successfully.", 0);
    endWith("Failed to delete service.", 1);
  }
  applyOptions(vm, options);
}
