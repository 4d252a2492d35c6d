// An in-memory registry for unit tests, with inspection and injected faults.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/registry_tree.h"

namespace platform {

class MemoryRegistryStore : public RegistryStore {
 public:
  Status withTree(bool write, const std::function<Status(RegistryTree&)>& body) override;
  Code fault(RegOp op, const std::string& path) override;

  std::mutex mutex;
  RegistryTree tree;
  std::map<std::pair<RegOp, std::string>, Code> faults;  // by folded path
};

class FakeRegistry : public TreeRegistry {
 public:
  FakeRegistry() : FakeRegistry(std::make_shared<MemoryRegistryStore>()) {}

  // Sets a value, creating its key.
  void set(const std::string& path, const std::string& name, const RegValue& value);
  std::optional<RegValue> value(const std::string& path, const std::string& name) const;
  bool hasKey(const std::string& path) const;
  // The whole store in its text form.
  std::string dump() const;
  // Every later `op` on key `path` fails with `code` (0 removes the fault).
  void failOn(RegOp op, const std::string& path, Code code);
  // The store, for other fakes that keep their data in the registry.
  std::shared_ptr<MemoryRegistryStore> store() const { return mem_; }

 private:
  explicit FakeRegistry(std::shared_ptr<MemoryRegistryStore> s) : TreeRegistry(s), mem_(std::move(s)) {}
  std::shared_ptr<MemoryRegistryStore> mem_;
};

}  // namespace platform
