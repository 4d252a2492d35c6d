// The registry store <root>/registry/HKLM.reg, read and rewritten whole under
// an exclusive lock, replaced by an atomic rename.
#pragma once

#include <filesystem>

#include "platform/registry_tree.h"

namespace platform {

class FileRegistryStore : public RegistryStore {
 public:
  explicit FileRegistryStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status withTree(bool write, const std::function<Status(RegistryTree&)>& body) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace platform
