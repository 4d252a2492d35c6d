// Writers as the snapshot service's implementations describe them, and the
// metadata objects that answer for such a description.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/snapshot.h"

namespace platform::snap {

struct ComponentSpec {
  ComponentInfo info;  // the counts are taken from the lists below
  std::vector<FileSpec> files, databases, logs;
};

struct WriterSpec {
  WriterIdentity identity;
  RestoreInfo restore;
  std::vector<FileSpec> excludes;
  std::vector<ComponentSpec> components;
  // The state the writer reports after a step ("PrepareForBackup",
  // "DoSnapshotSet", "BackupComplete"); 1 (stable) when absent.
  std::map<std::string, std::uint32_t> states;
  Hr failure = Ok;

  std::uint32_t stateAfter(const std::string& step) const;
};

// The result of a metadata call by its name ("identity", "restore",
// "counts", "excludeFile", "component", "info", "file", "database",
// "databaseLog").
using CallResult = std::function<Hr(const std::string& call)>;

std::unique_ptr<WriterMeta> makeWriterMeta(const WriterSpec& spec, CallResult result);

}  // namespace platform::snap
