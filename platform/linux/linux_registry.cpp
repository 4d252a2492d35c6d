#include "platform/linux/linux_registry.h"

#include "platform/linux/host_files.h"

namespace platform {

Status FileRegistryStore::withTree(bool write, const std::function<Status(RegistryTree&)>& body) {
  host::FileLock lock(dir_ / "HKLM.lock", write);
  if (!lock.status()) return lock.status();
  RegistryTree tree;
  auto text = host::readFile(dir_ / "HKLM.reg");
  if (!text && text.error() != err::FileNotFound) return text.status();
  if (text) {
    try {
      tree = RegistryTree::parse(*text);
    } catch (const std::exception&) {
      return Status::failure(err::BadDb);
    }
  }
  Status s = body(tree);
  if (!s || !write) return s;
  return host::replaceFile(dir_ / "HKLM.reg", tree.serialize());
}

}  // namespace platform
