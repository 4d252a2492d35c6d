// The registry's key tree in memory, shared by the in-memory and the on-disk
// stores: case-insensitive paths and names that keep their case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform {

// ASCII lower case, for case-insensitive comparison.
std::string foldCase(const std::string& text);
// "\\A\\\\B\\" -> "A\\B": no leading, trailing or doubled backslashes.
std::string normalizeKeyPath(const std::string& path);

struct RegKeyData {
  std::string path;  // as first created
  std::vector<std::pair<std::string, RegValue>> values;

  const RegValue* find(const std::string& name) const;
  void put(const std::string& name, const RegValue& value);
  bool erase(const std::string& name);
};

class RegistryTree {
 public:
  RegKeyData* find(const std::string& path);
  RegKeyData& create(const std::string& path);  // and its parents
  bool removeTree(const std::string& path);
  std::vector<std::string> subkeys(const std::string& path) const;
  const std::map<std::string, RegKeyData>& keys() const { return keys_; }

  // The store's text form: "[path]" lines, then "name"=type:data lines.
  std::string serialize() const;
  // Throws std::runtime_error on a malformed line.
  static RegistryTree parse(const std::string& text);

 private:
  std::map<std::string, RegKeyData> keys_;  // by folded path
};

enum class RegOp { Open, Get, Put, Erase, Create, Remove };

// Where a tree lives. `withTree` runs `body` on the current tree; with
// write, the tree is stored afterwards when `body` succeeded.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual Status withTree(bool write, const std::function<Status(RegistryTree&)>& body) = 0;
  // An injected failure for this operation on this key, or 0.
  virtual Code fault(RegOp, const std::string& /*path*/) { return 0; }
};

// Registry semantics over a store; each call is one transaction.
class TreeRegistry : public Registry {
 public:
  explicit TreeRegistry(std::shared_ptr<RegistryStore> store) : store_(std::move(store)) {}
  Result<std::unique_ptr<RegKey>> open(const std::string& path, KeyAccess access) override;
  Result<std::unique_ptr<RegKey>> openOrCreate(const std::string& path) override;
  Status removeTree(const std::string& path) override;
  Result<std::vector<std::string>> subkeys(const std::string& path) override;

 protected:
  RegistryStore& store() { return *store_; }

 private:
  std::shared_ptr<RegistryStore> store_;
};

}  // namespace platform
