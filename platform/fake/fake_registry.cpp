/*
 * Backs TreeRegistry with an in-memory RegistryTree that tests can read and set directly under the
 * store's mutex, plus faults keyed by operation and folded, normalized path.
 */
#include "platform/fake/fake_registry.h"

namespace platform {

Status MemoryRegistryStore::withTree(bool write, const std::function<Status(RegistryTree&)>& body) {
  std::lock_guard<std::mutex> lock(mutex);
  // Writes run on a copy that replaces the tree only when the body succeeds, so a failed write
  // leaves no partial change.
  if (!write) return body(tree);
  RegistryTree copy = tree;
  Status s = body(copy);
  if (s) tree = std::move(copy);
  return s;
}

Code MemoryRegistryStore::fault(RegOp op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  // Folded and normalized as in failOn, so a fault matches however the path is cased or spelled.
  auto it = faults.find({op, foldCase(normalizeKeyPath(path))});
  return it == faults.end() ? 0 : it->second;
}

void FakeRegistry::set(const std::string& path, const std::string& name, const RegValue& value) {
  std::lock_guard<std::mutex> lock(mem_->mutex);
  mem_->tree.create(path).put(name, value);
}

std::optional<RegValue> FakeRegistry::value(const std::string& path, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mem_->mutex);
  RegKeyData* key = mem_->tree.find(path);
  const RegValue* v = key ? key->find(name) : nullptr;
  if (!v) return std::nullopt;
  return *v;
}

bool FakeRegistry::hasKey(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mem_->mutex);
  return mem_->tree.find(path) != nullptr;
}

std::string FakeRegistry::dump() const {
  std::lock_guard<std::mutex> lock(mem_->mutex);
  return mem_->tree.serialize();
}

void FakeRegistry::failOn(RegOp op, const std::string& path, Code code) {
  std::lock_guard<std::mutex> lock(mem_->mutex);
  const auto k = std::make_pair(op, foldCase(normalizeKeyPath(path)));
  if (code)
    mem_->faults[k] = code;
  else
    mem_->faults.erase(k);
}

}  // namespace platform
