// The snapshot service over the machine root: writers and faults from
// <root>/vss/; snapshots are copy-on-write (a diff area in <root>/snapshots/
// per snapshot, taken under the machine write lock), point-in-time copies of
// their volumes, released with their session.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/snapshot.h"

namespace platform {

class Process;
class Storage;
class EventLog;

class LinuxSnapshotService : public snap::Service {
 public:
  LinuxSnapshotService(std::filesystem::path root, std::shared_ptr<Process> process,
                       std::shared_ptr<Storage> storage, std::shared_ptr<EventLog> eventLog);
  snap::Hr createSession(std::unique_ptr<snap::Session>& out) override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<Process> process_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<EventLog> eventLog_;
};

}  // namespace platform
