/*
 * Keeps installed services as keys under the Services path of a RegistryStore, each holding the
 * entry's values. A service removed while running is only marked with a nonzero DeleteFlag.
 * finishPendingRemoval later deletes a marked key. Until then, create and remove report
 * ServiceMarkedForDelete.
 */
#include "platform/service_database.h"

namespace platform {

namespace {

bool markedForDelete(const RegKeyData& key) {
  const RegValue* flag = key.find("DeleteFlag");
  return flag && flag->number() != 0;
}

class DatabaseRef : public ServiceRef {
 public:
  DatabaseRef(std::shared_ptr<RegistryStore> store, std::string name, ServiceDatabase::RunningTest running)
      : store_(std::move(store)), name_(std::move(name)), running_(std::move(running)) {}

  Status remove() override {
    if (closed_) return Status::failure(err::InvalidHandle);
    // The running test is asked before the transaction, outside withTree.
    const bool running = running_(name_);
    return store_->withTree(true, [&](RegistryTree& tree) {
      RegKeyData* key = tree.find(serviceKeyPath(name_));
      if (!key) return Status::failure(err::ServiceDoesNotExist);
      if (markedForDelete(*key)) return Status::failure(err::ServiceMarkedForDelete);
      // A running service keeps its key, flagged, so finishPendingRemoval can delete it once it
      // stops.
      if (running)
        key->put("DeleteFlag", RegValue::dword(1));
      else
        tree.removeTree(serviceKeyPath(name_));
      return Status::success();
    });
  }

  // Closing only invalidates this handle; both calls report InvalidHandle afterwards.
  Status close() override {
    if (closed_) return Status::failure(err::InvalidHandle);
    closed_ = true;
    return Status::success();
  }

 private:
  std::shared_ptr<RegistryStore> store_;
  std::string name_;
  ServiceDatabase::RunningTest running_;
  bool closed_ = false;
};

}  // namespace

Status ServiceDatabase::connect() {
  if (Code c = connectFault_ ? connectFault_() : 0) return Status::failure(c);
  // An empty read transaction makes a store that cannot load its tree fail here.
  return store_->withTree(false, [](RegistryTree&) { return Status::success(); });
}

Result<std::unique_ptr<ServiceRef>> ServiceDatabase::create(const ServiceEntry& entry) {
  // An empty name would address the Services key itself, since normalizeKeyPath strips the
  // trailing backslash; separators would nest the key deeper.
  if (entry.name.empty() || entry.name.find('\\') != std::string::npos ||
      entry.name.find('/') != std::string::npos)
    return Result<std::unique_ptr<ServiceRef>>::failure(err::InvalidName);
  Status s = store_->withTree(true, [&](RegistryTree& tree) {
    if (RegKeyData* existing = tree.find(serviceKeyPath(entry.name)))
      return Status::failure(markedForDelete(*existing) ? err::ServiceMarkedForDelete : err::ServiceExists);
    RegKeyData& key = tree.create(serviceKeyPath(entry.name));
    key.put("Type", RegValue::dword(entry.type));
    key.put("Start", RegValue::dword(static_cast<std::uint32_t>(entry.start)));
    key.put("ErrorControl", RegValue::dword(entry.errorControl));
    key.put("ImagePath", RegValue::string(entry.commandLine, ValueType::ExpandString));
    key.put("DisplayName", RegValue::string(entry.displayName));
    // An empty account is stored as "LocalSystem".
    key.put("ObjectName", RegValue::string(entry.account.empty() ? "LocalSystem" : entry.account));
    return Status::success();
  });
  if (!s) return s;
  return std::unique_ptr<ServiceRef>(std::make_unique<DatabaseRef>(store_, entry.name, running_));
}

Result<std::unique_ptr<ServiceRef>> ServiceDatabase::open(const std::string& name, bool /*deleteOnly*/) {
  Status s = store_->withTree(false, [&](RegistryTree& tree) {
    // The empty-name check keeps open from succeeding on the Services key itself.
    return name.empty() || !tree.find(serviceKeyPath(name)) ? Status::failure(err::ServiceDoesNotExist)
                                                            : Status::success();
  });
  if (!s) return s;
  return std::unique_ptr<ServiceRef>(std::make_unique<DatabaseRef>(store_, name, running_));
}

Status finishPendingRemoval(RegistryStore& store, const std::string& name) {
  return store.withTree(true, [&](RegistryTree& tree) {
    RegKeyData* key = tree.find(serviceKeyPath(name));
    // Missing or unmarked keys are left as they are, and the call still reports success.
    if (key && markedForDelete(*key)) tree.removeTree(serviceKeyPath(name));
    return Status::success();
  });
}

}  // namespace platform
