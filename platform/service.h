// The service manager: the process side (a service reporting its status and
// receiving controls) and the database of installed services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, Running = 4 };

namespace control {
constexpr std::uint32_t Stop = 1, Interrogate = 4, Shutdown = 5;
}
namespace accepts {
constexpr std::uint32_t Stop = 0x1, Shutdown = 0x4;
}
namespace servicetype {
constexpr std::uint32_t OwnProcess = 0x10, ShareProcess = 0x20;
}

struct ServiceStatus {
  std::uint32_t type = 0;
  ServiceState state = ServiceState::Stopped;
  std::uint32_t accepted = 0, exitCode = 0, serviceExitCode = 0, checkpoint = 0, waitHint = 0;
};

class ServiceHost {
 public:
  using Entry = std::function<void(std::vector<std::string> args)>;  // args[0]: the service name
  using Handler = std::function<void(std::uint32_t control)>;
  virtual ~ServiceHost() = default;
  // Runs the service: the entry on a thread of its own, controls on the
  // calling thread. Returns true once STOPPED was reported; false at once
  // (NotUnderServiceController) when the process was not started as a service.
  virtual bool runDispatcher(const std::string& name, Entry entry) = 0;
  // False when the process is not running as that service.
  virtual bool registerHandler(const std::string& name, Handler handler) = 0;
  virtual Status report(const ServiceStatus& status) = 0;
};

enum class StartMode : std::uint32_t { Boot = 0, System = 1, Automatic = 2, Manual = 3, Disabled = 4 };

struct ServiceEntry {
  std::string name, displayName;
  std::string commandLine;  // the program path as stored
  std::string account;      // "" for LocalSystem
  std::uint32_t type = servicetype::OwnProcess;
  StartMode start = StartMode::Manual;
  std::uint32_t errorControl = 1;
};

class ServiceRef {
 public:
  virtual ~ServiceRef() = default;
  // Removes the entry; a running service's entry goes once it stops
  // (ServiceMarkedForDelete for a second removal meanwhile).
  virtual Status remove() = 0;
  virtual Status close() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // AccessDenied when the manager cannot be opened.
  virtual Status connect() = 0;
  // ServiceExists when the name is taken.
  virtual Result<std::unique_ptr<ServiceRef>> create(const ServiceEntry& entry) = 0;
  // ServiceDoesNotExist when there is no such service.
  virtual Result<std::unique_ptr<ServiceRef>> open(const std::string& name, bool deleteOnly) = 0;
};

// Where a service's entry lives in the registry.
std::string serviceKeyPath(const std::string& name);

}  // namespace platform
