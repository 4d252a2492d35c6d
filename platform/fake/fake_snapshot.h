// A scripted snapshot service for unit tests: writers with their components
// and states per step, result codes per call, status sequences per
// asynchronous operation, and a record of what the requester did.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/snapshot.h"
#include "platform/snapshot_writers.h"

namespace platform::fake {


// How one asynchronous operation behaves.
struct FakeAsync {
  snap::Hr start = snap::Ok;        // result of the call that starts it
  std::deque<snap::Hr> statuses;    // successive status outputs; the last repeats
  snap::Hr queryResult = snap::Ok;  // result of each status query
  snap::Hr waitResult = snap::Ok;   // the wait's own result
};

struct FakeSnapshotRecord {
  snap::SnapshotInfo info;
  bool created = false;  // the set's DoSnapshotSet finished
  int session = 0;
};

class FakeSnapshotService : public snap::Service {
 public:
  snap::Hr createSession(std::unique_ptr<snap::Session>& out) override;

  // Script. Calls are named after the session's and the metadata objects'
  // operations ("createSession", "addToSnapshotSet", "identity", "file", ...).
  std::vector<snap::WriterSpec> writers;  // states by "PrepareForBackup", ...
  std::map<std::string, snap::Hr> results;  // a call's result (every time)
  std::map<std::string, FakeAsync> async;   // by the starting call's name
  bool requireApartment = true;             // NotInitialized outside the apartment

  // Record.
  std::vector<std::string> calls;  // session calls in order
  std::vector<snap::ComponentRef> added;
  std::vector<std::pair<snap::ComponentRef, bool>> succeeded;
  std::vector<std::string> volumes;  // added to a set
  std::map<std::string, int> waits, queries, cancels;  // per operation
  std::vector<FakeSnapshotRecord> snapshots;
  int sessionsReleased = 0;

  // The device name of the n-th snapshot (from 1).
  static std::string deviceName(int n);
  snap::Hr result(const std::string& call) const;

 private:
  int sessions_ = 0;
};

}  // namespace platform::fake
