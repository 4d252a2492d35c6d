// The service database kept in the registry store, under
// SYSTEM\CurrentControlSet\Services\<name>.
#pragma once

#include <functional>
#include <memory>

#include "platform/registry_tree.h"
#include "platform/service.h"

namespace platform {

class ServiceDatabase : public ServiceManager {
 public:
  using RunningTest = std::function<bool(const std::string& name)>;
  using ConnectFault = std::function<Code()>;
  ServiceDatabase(std::shared_ptr<RegistryStore> store, RunningTest running, ConnectFault connectFault)
      : store_(std::move(store)), running_(std::move(running)), connectFault_(std::move(connectFault)) {}

  Status connect() override;
  Result<std::unique_ptr<ServiceRef>> create(const ServiceEntry& entry) override;
  Result<std::unique_ptr<ServiceRef>> open(const std::string& name, bool deleteOnly) override;

 private:
  std::shared_ptr<RegistryStore> store_;
  RunningTest running_;
  ConnectFault connectFault_;
};

// Removes a stopped service's entry when a removal was pending.
Status finishPendingRemoval(RegistryStore& store, const std::string& name);

}  // namespace platform
