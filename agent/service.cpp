/*
 * Acts as the agent's Windows service. ServiceMain reports running, then runs the agent on its
 * calling thread until it stops. On a stop or shutdown the control handler clears the running flag
 * and polls agentStopped before reporting the stopped state. The status record is shared by these
 * threads and currentServiceStatus, so each access to it holds statusMutex. installService and
 * deleteService work through the service manager and return 1 or 0.
 */
#include "agent/service.h"

#include <chrono>
#include <mutex>

#include "agent/run_agent.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

std::atomic<int> agentStopped{0};

namespace {

constexpr auto stopPollPeriod = std::chrono::milliseconds(500);

std::mutex statusMutex;
platform::ServiceStatus serviceStatus;

// Reports serviceStatus as it stands; statusMutex held.
void reportStatus() {
  if (!platform::serviceHost().report(serviceStatus))
    winutil::Logger::instance()->log(winutil::ERROR) << "SetServiceStatus failed " << platform::lastError();
}

void setState(platform::ServiceState state) {
  serviceStatus.state = state;
  // Checkpoint and wait hint are zeroed on every state change; they are only meaningful for
  // pending states.
  serviceStatus.checkpoint = 0;
  serviceStatus.waitHint = 0;
}

}  // namespace

platform::ServiceStatus currentServiceStatus() {
  std::lock_guard<std::mutex> lock(statusMutex);
  return serviceStatus;
}

void ServiceMain(std::vector<std::string> args) {
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    // Reset whole, so an exit code or checkpoint from an earlier run does not carry over.
    serviceStatus = platform::ServiceStatus{};
    serviceStatus.type = platform::servicetype::OwnProcess | platform::servicetype::ShareProcess;
    serviceStatus.state = platform::ServiceState::StartPending;
    serviceStatus.accepted = platform::accepts::Stop | platform::accepts::Shutdown;
  }
  // Without a registered handler no status can be reported, so the agent is not run at all.
  if (!platform::serviceHost().registerHandler(service::name, serviceControlHandler)) return;
  // Set before RUNNING is reported, so that a STOP arriving right after the
  // report cannot be undone.
  serviceRunning = 1;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    setState(platform::ServiceState::Running);
    reportStatus();
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  runAgent(static_cast<int>(args.size()), argv.data());
}

void serviceControlHandler(std::uint32_t control) {
  if (control == platform::control::Stop || control == platform::control::Shutdown) {
    winutil::Logger::instance()->log(winutil::WARN) << "Service is shutting down";
    serviceRunning = 0;
    while (!agentStopped) platform::process().sleepFor(stopPollPeriod);
    std::lock_guard<std::mutex> lock(statusMutex);
    setState(platform::ServiceState::Stopped);
    serviceStatus.exitCode = 0;
  }
  // Any other control only re-reports the status as it stands; after a stop this reports the
  // stopped state with exit code 0.
  std::lock_guard<std::mutex> lock(statusMutex);
  reportStatus();
}

int installService() {
  auto& manager = platform::serviceManager();
  if (!manager.connect()) return 0;
  platform::ServiceEntry entry;
  entry.name = service::name;
  entry.displayName = service::displayName;
  // The path is quoted so that a working directory with spaces stays one argument; programFile
  // starts with a backslash, which joins it to the directory.
  entry.commandLine = "\"" + platform::process().workingDirectory() + service::programFile + "\"";
  entry.type = platform::servicetype::OwnProcess;
  entry.start = platform::StartMode::Automatic;
  entry.errorControl = 1;
  auto created = manager.create(entry);
  if (!created) return 0;
  (*created)->close();
  return 1;
}

int deleteService() {
  auto& manager = platform::serviceManager();
  if (!manager.connect()) return 0;
  auto opened = manager.open(service::name, false);
  if (!opened) return 0;
  if (!(*opened)->remove()) return 0;
  return (*opened)->close() ? 1 : 0;
}
