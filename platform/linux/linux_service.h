// The service host over the controller's channel, and the service database
// in the registry store. A service's run-time files live in
// <root>/services/<name>/ (pid of the running service, injected report faults).
// The manager's connect fails with the fault-table entry "ServiceManager connect <code>".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/service_database.h"
#include "platform/service_dispatch.h"

namespace platform {

class LinuxServiceHost : public DispatchingHost {
 public:
  explicit LinuxServiceHost(std::filesystem::path root) : root_(std::move(root)) {}
  ~LinuxServiceHost() override;
  bool runDispatcher(const std::string& name, Entry entry) override;

 protected:
  Status send(const ServiceStatus& status) override;

 private:
  // The fault injected for the n-th report, or 0.
  Code reportFault(unsigned n);

  std::filesystem::path root_;
  int fd_ = -1;
  std::mutex sendMutex_;
  unsigned reports_ = 0;
};

// <root>/services/<name> (name folded to lower case).
std::filesystem::path serviceRunDirectory(const std::filesystem::path& root, const std::string& name);
// True while the service's recorded process is alive.
bool serviceProcessRunning(const std::filesystem::path& root, const std::string& name);

std::shared_ptr<ServiceManager> makeLinuxServiceManager(const std::filesystem::path& root,
                                                        std::shared_ptr<RegistryStore> store);

}  // namespace platform
