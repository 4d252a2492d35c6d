// The snapshot service's files in the machine root.
//
// <root>/vss/writers.conf (INI):
//   [writer <name>]
//   class = {guid}            instance = {guid}
//   restoreMethod = <n>       restoreConditions = <n>      rebootRequired = 0|1
//   exclude = <path>|<filespec>[|r]          (repeatable)
//   state.<Step> = <n>        (Step: PrepareForBackup, DoSnapshotSet, BackupComplete)
//   failure = <code>
//   [component <writer>/<name>]
//   logicalPath = <path>      caption = <text>     type = database|filegroup
//   selectable = 0|1          notify = 0|1
//   file = / database = / log = <path>|<filespec>[|r]          (repeatable)
//
// <root>/vss/faults, one a line:
//   <Operation> fail <code>   the call fails; for an asynchronous operation
//                             the operation's status is the failure
//   <Operation> delay <n>[ms|s] an asynchronous operation finishes late
//   <Operation> hang          an asynchronous operation never finishes
//
// <root>/snapshots/index, one live snapshot a line:
//   <object> <id> <set> <original volume> <pid> <created> <attributes> <count> [failed]
// with the snapshot's diff area beside it (diff_area.h). "failed" marks a
// snapshot whose diff area a writer could not open, so that its map's flag
// may be out of reach: its old bytes are lost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/snapshot.h"
#include "platform/snapshot_writers.h"

namespace platform::host {

std::vector<snap::WriterSpec> loadWriters(const std::filesystem::path& root);

struct VssFault {
  std::string operation;
  enum Kind { Fail, Delay, Hang } kind = Fail;
  std::uint32_t value = 0;  // the code, or the delay in ms
};
std::vector<VssFault> loadVssFaults(const std::filesystem::path& root);
std::optional<VssFault> findVssFault(const std::vector<VssFault>& faults, const std::string& operation,
                                     VssFault::Kind kind);

std::string guidText(const snap::Guid& g);
std::optional<snap::Guid> parseGuid(const std::string& text);
snap::Guid randomGuid();

struct SnapshotEntry {
  std::string object;  // "HarddiskVolumeShadowCopy<N>"
  snap::Guid id, set;
  std::string volume;
  long pid = 0;
  std::uint64_t created = 0;
  std::uint32_t attributes = 0;
  std::int32_t count = 0;
  bool failed = false;
};

// What the snapshot driver writes into the Application log when it aborts a
// snapshot of `volume` whose old bytes it cannot keep: a VOLSNAP error, for
// a full shadow copy storage or for any other failure of it.
void reportAbortedSnapshot(const std::filesystem::path& root, const std::string& volume, Code cause);

// The live snapshots of the machine, under the index lock. Taking and
// releasing snapshots also hold the machine write lock (taken first) and move
// the generation counter the writers watch.
class SnapshotStore {
 public:
  explicit SnapshotStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::vector<SnapshotEntry> list() const;
  // The next object name from the persistent counter.
  Result<std::string> nextObject();
  // Registers the snapshots of the entries' volumes at one moment: each gets
  // an empty diff area, whatever the volume's size; from then on every write
  // saves the old bytes it overwrites first. All or none are registered.
  Status create(const std::vector<SnapshotEntry>& entries);
  // Marks a snapshot failed for every reader; under the machine write lock.
  Status fail(const std::string& object);
  // Removes the entries and their diff areas.
  void remove(const std::vector<std::string>& objects);
  // Removes the entries whose owner process has ended, and diff areas
  // left without an entry.
  void removeOrphans();

 private:
  std::filesystem::path dir() const { return root_ / "snapshots"; }
  std::vector<SnapshotEntry> readIndex() const;
  Status writeIndex(const std::vector<SnapshotEntry>& entries) const;
  // The writers' generation counter moves: they reload the live snapshots.
  void changed() const;
  // Removes entries and diff areas, under the machine write lock.
  void drop(const std::vector<std::string>& objects);
  std::filesystem::path root_;
};

}  // namespace platform::host
