/*
 * Implements snapshot sessions on the machine root, with failures, delays and hangs injected from
 * the machine's VSS fault list. createSession requires the process to be in an apartment, makes
 * the locks and snapshots directories and removes orphaned snapshots before building a
 * MachineSession. A session keeps the backup order through its flags: a set must be started,
 * volumes added as pending entries, and doSnapshotSet's operation then writes every pending entry
 * to the snapshot store while holding a machine-wide set-creation lock; backupComplete is refused
 * until that has happened. Asynchronous steps run their work only when their MachineOp is polled
 * past its due time, and the snapshots a session created are removed from the store when it is
 * destroyed.
 */
#include "platform/linux/linux_snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/event_log.h"
#include "platform/linux/host_files.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/vss_machine.h"
#include "platform/process.h"
#include "platform/snapshot_writers.h"
#include "platform/storage.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

using snap::Hr;
using Clock = std::chrono::steady_clock;

// Event identifiers logged under the VSS source: the first when an asynchronous step fails, the
// second for each writer left in a failed state by a step.
constexpr std::uint32_t eventRoutineFailed = 0x2001, eventWriterFailed = 0x2006;
// Provider identifier reported in every snapshot's properties.
const snap::Guid softwareProvider{0x6b1e7c3a, 0x52d4, 0x4f0e, {0x9a, 0x11, 0x3c, 0x58, 0x7d, 0x20, 0x4e, 0x91}};

// Wall-clock time in 100-nanosecond units plus a fixed offset, the form stored as a snapshot's
// creation time.
std::uint64_t fileTimeNow() {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(since / 100) + 116444736000000000ULL;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so the buffer stays null-terminated even if the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Formats a result as eight zero-padded hex digits, e.g. 5 becomes "0x00000005".
std::string hexCode(Hr hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", hr);
  return buf;
}

// Only one snapshot set is created at a time on the machine.
class SetCreationLock {
 public:
  // Tries a non-blocking exclusive flock on the shared lock file; if another process or session
  // holds it the descriptor is closed, so held() is false, as it is when the open fails. Closing
  // the descriptor in the destructor releases the lock.
  explicit SetCreationLock(const fs::path& root) {
    fd_ = ::open(host::lockFile(root, "snapshot-set.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SetCreationLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An operation that ends at once, after a delay, or never; its work runs
// when it ends and gives its status.
class MachineOp : public snap::AsyncOp {
 public:
  // An empty due time means the operation hangs: its work never runs.
  MachineOp(std::function<Hr()> work, std::optional<Clock::time_point> due)
      : work_(std::move(work)), due_(due) {}
  // Polls every 10 ms until the operation ends, so a hung operation never returns from here.
  Hr wait() override {
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return snap::Ok;
  }
  Hr queryStatus(Hr& status) override {
    // Polling here is what runs the work once the due time has passed.
    ended();
    status = status_;
    return snap::Ok;
  }
  Hr cancel() override {
    // Only a pending operation can be cancelled; afterwards ended() sees a non-pending status and
    // the work never runs.
    if (status_ == snap::AsyncPending) status_ = snap::AsyncCancelled;
    return snap::Ok;
  }

 private:
  // Runs the work at most once: after the status leaves AsyncPending later calls return at once. A
  // failing result becomes the status; any success becomes AsyncFinished.
  bool ended() {
    if (status_ != snap::AsyncPending) return true;
    if (!due_ || Clock::now() < *due_) return false;
    Hr result = work_();
    status_ = snap::failed(result) ? result : snap::AsyncFinished;
    return true;
  }
  std::function<Hr()> work_;
  std::optional<Clock::time_point> due_;
  Hr status_ = snap::AsyncPending;
};

struct PendingSnapshot {
  std::string volume;
  snap::Guid id;
};

class MachineSession : public snap::Session {
 public:
  MachineSession(fs::path root, std::shared_ptr<Storage> storage, std::shared_ptr<EventLog> eventLog)
      : root_(std::move(root)), storage_(std::move(storage)), eventLog_(std::move(eventLog)),
        faults_(host::loadVssFaults(root_)), store_(root_) {}
  // Deletes from the store only the snapshot objects this session created.
  ~MachineSession() override { store_.remove(objects_); }

  // These calls only report an injected Fail fault for their operation, or Ok.
  Hr initializeForBackup(const std::optional<std::string>&) override { return fault("InitializeForBackup"); }
  Hr setBackupState(bool, bool, snap::BackupType, bool) override { return fault("SetBackupState"); }

  Hr gatherWriterMetadata(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("GatherWriterMetadata", out, [this] {
      writers_ = host::loadWriters(root_);
      return snap::Ok;
    });
  }
  Hr writerMetadataCount(std::uint32_t& out) override {
    out = static_cast<std::uint32_t>(writers_.size());
    return snap::Ok;
  }
  Hr writerMetadata(std::uint32_t i, snap::Guid& instance, std::unique_ptr<snap::WriterMeta>& out) override {
    if (i >= writers_.size()) return snap::InvalidArg;
    if (Hr hr = fault("GetWriterMetadata"); snap::failed(hr)) return hr;
    instance = writers_[i].identity.instance;
    // The metadata is built from the loaded writer spec with a callback that accepts every name.
    out = snap::makeWriterMeta(writers_[i], [](const std::string&) { return snap::Ok; });
    return snap::Ok;
  }
  Hr freeWriterMetadata() override { return snap::Ok; }
  Hr addComponent(const snap::ComponentRef&) override { return fault("AddComponent"); }

  // The fault is checked before the state, and a second call on the same session fails with
  // SnapshotSetInProgress.
  Hr startSnapshotSet(snap::Guid& set) override {
    if (Hr hr = fault("StartSnapshotSet"); snap::failed(hr)) return hr;
    if (setStarted_) return snap::SnapshotSetInProgress;
    set_ = host::randomGuid();
    setStarted_ = true;
    set = set_;
    return snap::Ok;
  }

  // The volume must be known, have a volume GUID and report NTFS; the snapshot is only recorded as
  // pending until doSnapshotSet creates it.
  Hr addToSnapshotSet(const std::string& volume, const snap::Guid&, snap::Guid& snapshot) override {
    if (Hr hr = fault("AddToSnapshotSet"); snap::failed(hr)) return hr;
    if (!setStarted_ || done_) return snap::BadState;
    auto v = host::findVolume(root_, volume);
    if (!v || v->guid.empty()) return snap::ObjectNotFound;
    auto fsName = storage_->fileSystemName(v->guidPath());
    if (!fsName || fsName.value() != "NTFS") return snap::VolumeNotSupported;
    PendingSnapshot p{v->guidPath(), host::randomGuid()};
    pending_.push_back(p);
    snapshot = p.id;
    return snap::Ok;
  }

  Hr prepareForBackup(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("PrepareForBackup", out, [] { return snap::Ok; });
  }

  Hr doSnapshotSet(std::unique_ptr<snap::AsyncOp>& out) override {
    if (!setStarted_ || pending_.empty() || done_) return snap::BadState;
    // The lock is taken before the operation starts, so a concurrent set creation elsewhere on the
    // machine fails at once; the closure holds the shared pointer, keeping the lock for as long as
    // the operation lives.
    auto lock = std::make_shared<SetCreationLock>(root_);
    if (!lock->held()) return snap::SnapshotSetInProgress;
    return start("DoSnapshotSet", out, [this, lock] { return createSet(); });
  }

  Hr gatherWriterStatus(std::unique_ptr<snap::AsyncOp>& out) override {
    return start("GatherWriterStatus", out, [] { return snap::Ok; });
  }
  Hr writerStatusCount(std::uint32_t& out) override {
    out = static_cast<std::uint32_t>(writers_.size());
    return snap::Ok;
  }
  Hr writerStatus(std::uint32_t i, snap::WriterStatus& out) override {
    if (i >= writers_.size()) return snap::InvalidArg;
    if (Hr hr = fault("GetWriterStatus"); snap::failed(hr)) return hr;
    const auto& w = writers_[i];
    out.instance = w.identity.instance;
    out.writer = w.identity.writer;
    out.name = w.identity.name;
    // A writer's state depends on the last step that ended successfully; only states 6 to 14 carry
    // the writer's failure code.
    out.state = w.stateAfter(step_);
    out.failure = out.state >= 6 && out.state <= 14 ? w.failure : snap::Ok;
    return snap::Ok;
  }
  Hr freeWriterStatus() override { return snap::Ok; }
  Hr setBackupSucceeded(const snap::ComponentRef&, bool) override { return fault("SetBackupSucceeded"); }
  Hr backupComplete(std::unique_ptr<snap::AsyncOp>& out) override {
    // done_ is set only by a successful createSet, so this needs a completed doSnapshotSet.
    if (!done_) return snap::BadState;
    return start("BackupComplete", out, [] { return snap::Ok; });
  }
  Hr saveAsXml(std::string& out) override {
    // The XML is produced even when the injected SaveAsXML fault makes the call fail.
    out = "<BackupComponents snapshotSetId=\"" + host::guidText(set_) + "\"/>";
    return fault("SaveAsXML");
  }

  Hr querySnapshots(std::unique_ptr<snap::SnapshotCursor>& out) override;
  Hr snapshotInfo(const snap::Guid& id, snap::SnapshotInfo& out) override {
    if (Hr hr = fault("GetSnapshotProperties"); snap::failed(hr)) return hr;
    // Looks the identifier up in the store's current list and fails with ObjectNotFound when
    // absent.
    for (const auto& e : store_.list())
      if (e.id == id) {
        out = info(e);
        return snap::Ok;
      }
    return snap::ObjectNotFound;
  }

  // Static so the cursor can convert stored entries; the device name is the snapshot prefix
  // followed by the entry's object name, and both machine names are this host's name.
  static snap::SnapshotInfo info(const host::SnapshotEntry& e) {
    snap::SnapshotInfo s;
    s.id = e.id;
    s.set = e.set;
    s.provider = softwareProvider;
    s.countInSet = e.count;
    s.device = host::snapshotPrefix() + e.object;
    s.originalVolume = e.volume;
    s.originatingMachine = s.serviceMachine = hostName();
    s.attributes = e.attributes;
    s.created = e.created;
    return s;
  }

 private:
  // Only Fail faults count here; delay and hang faults shape timing in start().
  Hr fault(const std::string& operation) const {
    auto f = host::findVssFault(faults_, operation, host::VssFault::Fail);
    return f ? f->value : snap::Ok;
  }

  // Starts an asynchronous operation: a failure fault is its status, a
  // delay or hang fault its timing. The step's writer states apply when it ends.
  Hr start(const std::string& operation, std::unique_ptr<snap::AsyncOp>& out, std::function<Hr()> work) {
    // Without faults the operation is due at once. A Delay fault of 500 makes the first poll at
    // least 500 ms later run the work, and a Hang fault overrides any delay.
    std::optional<Clock::time_point> due = Clock::now();
    if (auto d = host::findVssFault(faults_, operation, host::VssFault::Delay))
      due = Clock::now() + std::chrono::milliseconds(d->value);
    if (host::findVssFault(faults_, operation, host::VssFault::Hang)) due.reset();
    // The injected failure is looked up now but applied when the operation ends, so a failing step
    // still waits out its delay.
    const Hr failure = fault(operation);
    out = std::make_unique<MachineOp>(
        [this, operation, failure, work = std::move(work)] {
          // An injected failure replaces the work entirely; the work runs only when none is set.
          Hr result = snap::failed(failure) ? failure : work();
          if (snap::failed(result)) {
            report(eventRoutineFailed, {operation, hexCode(result), operation, "Execution context: Requestor"});
            return result;
          }
          // Writer states advance only after a successful step.
          enterStep(operation);
          return result;
        },
        due);
    return snap::Ok;
  }

  void enterStep(const std::string& step) {
    // Only these three steps change the writers' states; every writer then in a failed state logs
    // one event.
    if (step != "PrepareForBackup" && step != "DoSnapshotSet" && step != "BackupComplete") return;
    step_ = step;
    for (const auto& w : writers_) {
      std::uint32_t state = w.stateAfter(step);
      if (state >= 6 && state <= 14) report(eventWriterFailed, {w.identity.name, step});
    }
  }

  void report(std::uint32_t id, const std::vector<std::string>& strings) {
    // Without an event log failures are not recorded anywhere.
    if (!eventLog_) return;
    if (auto source = eventLog_->registerSource("VSS")) source->report(EventKind::Error, 0, id, strings);
  }

  // Builds every entry before touching the store, so a missing object name leaves nothing created.
  // With two pending volumes both entries get count 2, the same set id and a differential
  // attribute.
  Hr createSet() {
    std::vector<host::SnapshotEntry> entries;
    for (const auto& p : pending_) {
      auto object = store_.nextObject();
      if (!object) return snap::UnexpectedProviderError;
      host::SnapshotEntry e;
      e.object = *object;
      e.id = p.id;
      e.set = set_;
      e.volume = p.volume;
      e.pid = static_cast<long>(::getpid());
      e.created = fileTimeNow();
      e.attributes = snap::attr::Differential;
      e.count = static_cast<std::int32_t>(pending_.size());
      entries.push_back(e);
    }
    if (!store_.create(entries)) return snap::UnexpectedProviderError;
    // Remembered so the destructor removes them; done_ then blocks further adds and another
    // doSnapshotSet.
    for (const auto& e : entries) objects_.push_back(e.object);
    done_ = true;
    return snap::Ok;
  }

  fs::path root_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<EventLog> eventLog_;
  std::vector<host::VssFault> faults_;
  host::SnapshotStore store_;
  std::vector<snap::WriterSpec> writers_;
  snap::Guid set_;
  bool setStarted_ = false;
  bool done_ = false;
  std::vector<PendingSnapshot> pending_;
  std::vector<std::string> objects_;  // the snapshots this session owns
  std::string step_;
};

class EntryCursor : public snap::SnapshotCursor {
 public:
  explicit EntryCursor(std::vector<host::SnapshotEntry> entries) : entries_(std::move(entries)) {}
  Hr next(snap::SnapshotInfo& out, bool& got) override {
    // At the end got is false and the result is False, leaving out unchanged.
    got = at_ < entries_.size();
    if (!got) return snap::False;
    out = MachineSession::info(entries_[at_++]);
    return snap::Ok;
  }

 private:
  std::vector<host::SnapshotEntry> entries_;
  std::size_t at_ = 0;
};

Hr MachineSession::querySnapshots(std::unique_ptr<snap::SnapshotCursor>& out) {
  if (Hr hr = fault("Query"); snap::failed(hr)) return hr;
  auto entries = store_.list();
  // An empty store gives False and leaves out unset.
  if (entries.empty()) return snap::False;
  out = std::make_unique<EntryCursor>(std::move(entries));
  return snap::Ok;
}

}  // namespace

LinuxSnapshotService::LinuxSnapshotService(fs::path root, std::shared_ptr<Process> process,
                                           std::shared_ptr<Storage> storage, std::shared_ptr<EventLog> eventLog)
    : root_(std::move(root)), process_(std::move(process)), storage_(std::move(storage)),
      eventLog_(std::move(eventLog)) {}

snap::Hr LinuxSnapshotService::createSession(std::unique_ptr<snap::Session>& out) {
  // The apartment check comes before any fault, so an injected CreateSession failure only shows
  // inside an apartment.
  if (!process_->inApartment()) return snap::NotInitialized;
  auto faults = host::loadVssFaults(root_);
  if (auto f = host::findVssFault(faults, "CreateSession", host::VssFault::Fail)) return f->value;
  std::error_code ec;
  // Directory creation errors are ignored here.
  fs::create_directories(root_ / "locks", ec);
  fs::create_directories(root_ / "snapshots", ec);
  // Orphaned snapshots are cleared before the new session starts.
  host::SnapshotStore(root_).removeOrphans();
  out = std::make_unique<MachineSession>(root_, storage_, eventLog_);
  return snap::Ok;
}

}  // namespace platform
