// The registry store <root>/registry/HKLM.reg, read and rewritten whole under
// an exclusive lock, replaced by an atomic rename. Faults come from the
// machine's fault table: device "HKLM\<key path>", operations regOpen,
// regGet, regPut, regErase, regCreate and regRemove.
#pragma once

#include <filesystem>

#include "platform/registry_tree.h"

namespace platform {

class FileRegistryStore : public RegistryStore {
 public:
  // The store of the machine at `root`.
  explicit FileRegistryStore(std::filesystem::path root) : root_(std::move(root)) {}
  Status withTree(bool write, const std::function<Status(RegistryTree&)>& body) override;
  Code fault(RegOp op, const std::string& path) override;

 private:
  std::filesystem::path dir() const { return root_ / "registry"; }
  std::filesystem::path root_;
};

}  // namespace platform
