/*
 * Implements the fake snapshot service's sessions, asynchronous operations and snapshot cursors,
 * which all read the script and append to the record held in one FakeSnapshotService.
 * createSession hands out numbered FakeSession objects. Each session call logs its name to calls
 * and returns the scripted result for that name, or Ok when none is scripted. Calls that start
 * asynchronous work return a FakeOp that steps through scripted statuses and runs a completion
 * action once, on AsyncFinished. That completion is how PrepareForBackup, DoSnapshotSet and
 * BackupComplete advance the writer states and mark snapshots created. Snapshot records added to a
 * set live in the service until their session is destroyed.
 */
#include "platform/fake/fake_snapshot.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace platform::fake {

namespace {

using snap::Hr;

// Builds a distinct GUID from a kind tag and n. Only the low 16 bits of n reach b and the low 8
// bits reach d[7], so n = 257 gives b = 257 and d[7] = 1.
snap::Guid guidOf(std::uint32_t kind, std::uint32_t n) {
  snap::Guid g;
  g.a = kind;
  g.b = static_cast<std::uint16_t>(n);
  g.d[7] = static_cast<std::uint8_t>(n);
  return g;
}

// Asynchronous operation driven by a FakeAsync script. Status queries consume statuses one at a
// time, keeping the last, and the first AsyncFinished seen runs onDone.
class FakeOp : public snap::AsyncOp {
 public:
  FakeOp(FakeSnapshotService& service, std::string name, FakeAsync script, std::function<void()> onDone)
      : service_(service), name_(std::move(name)), script_(std::move(script)), onDone_(std::move(onDone)) {
    // With no scripted statuses, the operation finishes at its first query or wait.
    if (script_.statuses.empty()) script_.statuses.push_back(snap::AsyncFinished);
  }
  Hr wait() override {
    ++service_.waits[name_];
    while (script_.statuses.size() > 1) script_.statuses.pop_front();
    finish(script_.statuses.front());
    return script_.waitResult;
  }
  Hr queryStatus(Hr& status) override {
    ++service_.queries[name_];
    // A failing queryResult returns before the status is written or consumed, so the script does
    // not advance.
    if (snap::failed(script_.queryResult)) return script_.queryResult;
    // After cancel the reported status is AsyncCancelled, which never runs onDone, but the
    // scripted statuses still advance underneath.
    status = cancelled_ ? snap::AsyncCancelled : script_.statuses.front();
    if (script_.statuses.size() > 1) script_.statuses.pop_front();
    finish(status);
    return script_.queryResult;
  }
  Hr cancel() override {
    ++service_.cancels[name_];
    // Only later queries see the cancellation; wait ignores it.
    cancelled_ = true;
    return snap::Ok;
  }

 private:
  void finish(Hr status) {
    if (status == snap::AsyncFinished && onDone_) {
      onDone_();
      // Cleared after running, so further finishes never repeat the completion.
      onDone_ = nullptr;
    }
  }
  FakeSnapshotService& service_;
  std::string name_;
  FakeAsync script_;
  std::function<void()> onDone_;
  bool cancelled_ = false;
};

// Iterates a copy of the created snapshots taken at query time. Each item returns the scripted
// "next" result; past the end, got is false and False is returned.
class FakeCursor : public snap::SnapshotCursor {
 public:
  FakeCursor(const FakeSnapshotService& s, std::vector<snap::SnapshotInfo> list) : s_(s), list_(std::move(list)) {}
  Hr next(snap::SnapshotInfo& out, bool& got) override {
    got = at_ < list_.size();
    if (got) out = list_[at_++];
    return got ? s_.result("next") : snap::False;
  }

 private:
  const FakeSnapshotService& s_;
  std::vector<snap::SnapshotInfo> list_;
  std::size_t at_ = 0;
};

class FakeSession : public snap::Session {
 public:
  FakeSession(FakeSnapshotService& s, int id) : s_(s), id_(id) {}
  // Counts the release and removes every record this session added, created or not.
  ~FakeSession() override {
    ++s_.sessionsReleased;
    for (auto it = s_.snapshots.begin(); it != s_.snapshots.end();)
      it = it->session == id_ ? s_.snapshots.erase(it) : it + 1;
  }
  Hr initializeForBackup(const std::optional<std::string>&) override { return call("initializeForBackup"); }
  Hr setBackupState(bool, bool, snap::BackupType, bool) override { return call("setBackupState"); }
  Hr gatherWriterMetadata(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("gatherWriterMetadata", out, nullptr);
  }
  Hr writerMetadataCount(std::uint32_t& out) override {
    out = static_cast<std::uint32_t>(s_.writers.size());
    return call("writerMetadataCount");
  }
  Hr writerMetadata(std::uint32_t i, snap::Guid& instance, std::unique_ptr<snap::WriterMeta>& out) override {
    // The call is logged and its result taken before the bounds check, so an out-of-range index
    // still appears in calls and then gets InvalidArg.
    Hr hr = call("writerMetadata");
    if (i >= s_.writers.size()) return snap::InvalidArg;
    instance = s_.writers[i].identity.instance;
    // The metadata object answers its own calls through this session's service lookup, so it is
    // usable only while this session lives.
    out = snap::makeWriterMeta(s_.writers[i], [this](const std::string& c) { return s_.result(c); });
    return hr;
  }
  Hr freeWriterMetadata() override { return call("freeWriterMetadata"); }
  Hr addComponent(const snap::ComponentRef& c) override {
    Hr hr = call("addComponent");
    if (!snap::failed(hr)) s_.added.push_back(c);
    return hr;
  }
  Hr startSnapshotSet(snap::Guid& set) override {
    // The set id derives from the session id, so each session gets a distinct set. The id is
    // handed out even when the scripted call fails.
    set_ = guidOf(0x5e75e700, static_cast<std::uint32_t>(id_));
    set = set_;
    return call("startSnapshotSet");
  }
  Hr addToSnapshotSet(const std::string& volume, const snap::Guid& provider, snap::Guid& snapshot) override {
    Hr hr = call("addToSnapshotSet");
    if (snap::failed(hr)) return hr;
    FakeSnapshotRecord r;
    r.session = id_;
    // Ids and device names number from 1 over all volumes recorded by the service, across
    // sessions; the third volume added anywhere gets deviceName(3).
    r.info.id = guidOf(0x5aa95000, static_cast<std::uint32_t>(s_.volumes.size() + 1));
    r.info.set = set_;
    r.info.provider = provider;
    r.info.originalVolume = volume;
    r.info.device = FakeSnapshotService::deviceName(static_cast<int>(s_.volumes.size() + 1));
    // A new record is not yet created; queries see it only after this session's DoSnapshotSet
    // completes.
    r.info.attributes = snap::attr::Differential;
    r.info.originatingMachine = r.info.serviceMachine = "host";
    s_.volumes.push_back(volume);
    s_.snapshots.push_back(r);
    snapshot = r.info.id;
    return hr;
  }
  Hr prepareForBackup(std::unique_ptr<snap::AsyncOp>& out) override {
    // step_ feeds stateAfter in writerStatus, so writer states follow the last completed step.
    return start("prepareForBackup", out, [this] { step_ = "PrepareForBackup"; });
  }
  Hr doSnapshotSet(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("doSnapshotSet", out, [this] {
      step_ = "DoSnapshotSet";
      // countInSet counts only this session's records: adding two volumes gives both records
      // countInSet 2.
      std::int32_t count = 0;
      for (auto& r : s_.snapshots)
        if (r.session == id_) ++count;
      for (auto& r : s_.snapshots)
        if (r.session == id_) {
          r.created = true;
          r.info.countInSet = count;
        }
    });
  }
  Hr gatherWriterStatus(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("gatherWriterStatus", out, nullptr);
  }
  Hr writerStatusCount(std::uint32_t& out) override {
    out = static_cast<std::uint32_t>(s_.writers.size());
    return call("writerStatusCount");
  }
  Hr writerStatus(std::uint32_t i, snap::WriterStatus& out) override {
    // An out-of-range index returns InvalidArg before the call is logged. Before any step
    // completes, step_ is empty.
    if (i >= s_.writers.size()) return snap::InvalidArg;
    const auto& w = s_.writers[i];
    out.instance = w.identity.instance;
    out.writer = w.identity.writer;
    out.name = w.identity.name;
    out.state = w.stateAfter(step_);
    out.failure = w.failure;
    return call("writerStatus");
  }
  Hr freeWriterStatus() override { return call("freeWriterStatus"); }
  Hr setBackupSucceeded(const snap::ComponentRef& c, bool ok) override {
    Hr hr = call("setBackupSucceeded");
    if (!snap::failed(hr)) s_.succeeded.emplace_back(c, ok);
    return hr;
  }
  Hr backupComplete(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("backupComplete", out, [this] { step_ = "BackupComplete"; });
  }
  Hr saveAsXml(std::string& out) override {
    out = "<BackupComponents/>";
    return call("saveAsXml");
  }
  Hr querySnapshots(std::unique_ptr<snap::SnapshotCursor>& out) override {
    Hr hr = call("querySnapshots");
    if (snap::failed(hr)) return hr;
    std::vector<snap::SnapshotInfo> list;
    for (const auto& r : s_.snapshots)
      if (r.created) list.push_back(r.info);
    // Created snapshots of every session are listed. With none, False is returned and out is left
    // unset.
    if (list.empty()) return snap::False;
    out = std::make_unique<FakeCursor>(s_, std::move(list));
    return hr;
  }
  Hr snapshotInfo(const snap::Guid& id, snap::SnapshotInfo& out) override {
    Hr hr = call("snapshotInfo");
    if (snap::failed(hr)) return hr;
    for (const auto& r : s_.snapshots)
      if (r.created && r.info.id == id) {
        out = r.info;
        return hr;
      }
    // Records whose set has not completed DoSnapshotSet are reported as not found.
    return snap::ObjectNotFound;
  }

 private:
  Hr call(const std::string& name) {
    s_.calls.push_back(name);
    return s_.result(name);
  }
  // An unscripted operation uses a default FakeAsync: it starts with Ok and finishes at once. A
  // failing start creates no operation, so its onDone never runs.
  Hr start(const std::string& name, std::unique_ptr<snap::AsyncOp>& out, std::function<void()> onDone) {
    s_.calls.push_back(name);
    auto it = s_.async.find(name);
    FakeAsync script = it == s_.async.end() ? FakeAsync{} : it->second;
    if (snap::failed(script.start)) return script.start;
    out = std::make_unique<FakeOp>(s_, name, script, std::move(onDone));
    return script.start;
  }

  FakeSnapshotService& s_;
  int id_;
  snap::Guid set_;
  std::string step_;
};

}  // namespace

snap::Hr FakeSnapshotService::createSession(std::unique_ptr<snap::Session>& out) {
  // The call is logged before the apartment check. With requireApartment set, a caller outside the
  // process apartment gets NotInitialized without consulting results.
  calls.push_back("createSession");
  if (requireApartment && !process().inApartment()) return snap::NotInitialized;
  Hr hr = result("createSession");
  if (snap::failed(hr)) return hr;
  // Session ids start at 1 and advance only on success.
  out = std::make_unique<FakeSession>(*this, ++sessions_);
  return hr;
}

std::string FakeSnapshotService::deviceName(int n) {
  return "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(n);
}

// Unscripted calls succeed. A scripted result applies to every call of that name.
snap::Hr FakeSnapshotService::result(const std::string& call) const {
  auto it = results.find(call);
  return it == results.end() ? snap::Ok : it->second;
}

}  // namespace platform::fake
