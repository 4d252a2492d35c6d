/*
 * Runs a callback over the whole HKLM tree: takes a lock on HKLM.lock, passing whether the call
 * writes, parses HKLM.reg (a missing file gives an empty tree, an unparseable one BadDb), calls
 * the body, and after a successful write stores the serialized tree through replaceFile.
 */
#include "platform/linux/linux_registry.h"

#include "platform/linux/fault_table.h"
#include "platform/linux/host_files.h"

namespace platform {

Status FileRegistryStore::withTree(bool write, const std::function<Status(RegistryTree&)>& body) {
  host::FileLock lock(dir() / "HKLM.lock", write);
  if (!lock.status()) return lock.status();
  RegistryTree tree;
  auto text = host::readFile(dir() / "HKLM.reg");
  if (!text && text.error() != err::FileNotFound) return text.status();
  if (text) {
    try {
      tree = RegistryTree::parse(*text);
    } catch (const std::exception&) {
      return Status::failure(err::BadDb);
    }
  }
  Status s = body(tree);
  // A failed body or a read-only call leaves the file untouched.
  if (!s || !write) return s;
  return host::replaceFile(dir() / "HKLM.reg", tree.serialize());
}

Code FileRegistryStore::fault(RegOp op, const std::string& path) {
  static const char* const names[] = {"regOpen", "regGet", "regPut", "regErase", "regCreate", "regRemove"};
  return host::FaultTable(root_).take("HKLM\\" + normalizeKeyPath(path), names[static_cast<int>(op)]).value_or(0);
}

}  // namespace platform
