/*
 * Runs a monitor thread (run, then monitorLoop) that fetches change records from a driver through
 * controlHandle and adds their sector ranges to a VolumeChanges per volume id. While monitorEvent
 * is set the loop keeps making ordinary passes; WaitForDrain sets drainRequestEvent, making the
 * loop read the pending count and fetch until that many records are taken, after which finishDrain
 * sets drainedEvent. GetChangesKey, TakeChanges and CopyChanges answer only inside that drained
 * window, which ResumeMonitor closes. A tracked volume the driver has not reported yet keeps its
 * key generation by name in namedGenerations until its first record hands it to a new
 * VolumeChanges.
 */
#include "volume/change_monitor.h"

#include <algorithm>
#include <iostream>

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/logger.h"

namespace {

// Drain retries wait longer with each failure in a row: 20 ms, then 40 ms, and so on.
constexpr std::chrono::milliseconds retryPause{20};
constexpr std::chrono::milliseconds failedPassPause{100};

// Sets the event when the scope ends, however it ends.
class SetOnExit {
 public:
  explicit SetOnExit(platform::Event& event) : event_(event) {}
  ~SetOnExit() { event_.set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  platform::Event& event_;
};

}  // namespace

// Idle starts set because no monitor thread runs yet, so WaitForDrain does not block before
// starting() is called.
ChangeMonitor::ChangeMonitor(std::unique_ptr<platform::ControlHandle> handle)
    : controlHandle(std::move(handle)) {
  idleEvent.set();
}

// Meant to precede the thread: waiters block on idle from now on, and the monitor event lets the
// loop begin fetching.
void ChangeMonitor::starting() {
  idleEvent.reset();
  monitorEvent.set();
}

// cancelWait wakes a thread blocked in a fetch so that it reaches the stop event.
void ChangeMonitor::requestStop() {
  monitorEvent.reset();
  stopEvent.set();
  controlHandle->cancelWait();
}

void ChangeMonitor::run() {
  // Idle is set however monitorLoop ends, exceptions included, which releases any WaitForDrain.
  SetOnExit idle(idleEvent);
  monitorLoop();
}

// Returns at once inside a drained window; otherwise it requests a drain and waits for the loop to
// finish it or the thread to end.
void ChangeMonitor::WaitForDrain() {
  if (drainedEvent.isSet()) return;
  drainRequestEvent.set();
  // The thread may be waiting in a fetch for the next write.
  controlHandle->cancelWait();
  // Without a monitor thread nobody drains: the queries then answer nothing.
  auto which = platform::waitAny({&drainedEvent, &idleEvent}, std::nullopt);
  // Idle winning the wait, or the wait failing, counts as an incomplete drain, and drainedEvent
  // stays clear.
  if (!which || *which != 0) drainComplete_ = false;
}

// The request and drained events are cleared before the monitor event is set, so the loop's next
// wake is an ordinary pass rather than a stale drain.
void ChangeMonitor::ResumeMonitor() {
  if (!drainedEvent.isSet()) return;
  drainRequestEvent.reset();
  drainedEvent.reset();
  monitorEvent.set();
}

bool ChangeMonitor::inDrainedWindow(const std::wstring& name) const {
  return drainedEvent.isSet() && IsTracked(name);
}

VolumeChanges* ChangeMonitor::queryable(const std::wstring& name) {
  if (!inDrainedWindow(name)) return nullptr;
  auto id = volumeIds.find(name);
  if (id == volumeIds.end()) return nullptr;
  auto set = changeSets.find(id->second);
  return set == changeSets.end() ? nullptr : set->second.get();
}

// Answers only for a tracked name with no volume id yet, whose generation is held by name until
// the driver reports a write.
const JournalKey* ChangeMonitor::unreportedGeneration(const std::wstring& name) const {
  if (!inDrainedWindow(name) || volumeIds.count(name)) return nullptr;
  auto generation = namedGenerations.find(name);
  return generation == namedGenerations.end() ? nullptr : &generation->second;
}

bool ChangeMonitor::GetChangesKey(const std::wstring& name, JournalKey::Bytes& key) {
  if (VolumeChanges* changes = queryable(name)) {
    key = changes->journalKey().bytes();
    return true;
  }
  const JournalKey* generation = unreportedGeneration(name);
  if (generation) key = generation->bytes();
  return generation != nullptr;
}

std::unique_ptr<MapBitmap> ChangeMonitor::TakeChanges(const std::wstring& name,
                                                      const JournalKey::Bytes& key) {
  // Outside a drained window nothing is taken and no generation advances.
  if (!drainedEvent.isSet()) return nullptr;
  if (VolumeChanges* changes = queryable(name)) return changes->TakeChanges(key);
  // Whatever the volume's state, the take starts a new generation under a
  // new key; collected changes go only to a tracked volume's key holder.
  auto id = volumeIds.find(name);
  if (id != volumeIds.end()) {
    if (VolumeChanges* changes = GetVolumeChanges(id->second)) changes->TakeChanges(key);
    return nullptr;
  }
  // The driver has reported no write on the volume yet.
  const std::wstring named = withBackslash(name);
  auto generation = namedGenerations.find(named);
  const bool matches = generation != namedGenerations.end() && IsTracked(named) &&
                       generation->second.bytes() == key;
  // A name seen for the first time gets a fresh key; a known one advances to the key after its
  // current one, so the caller's old key stops matching.
  namedGenerations[named] = generation == namedGenerations.end()
                                ? JournalKey::generate()
                                : JournalKey::after(generation->second);
  // A matching key on a tracked volume with no reported write means nothing changed, hence an
  // empty bitmap.
  return matches ? std::make_unique<MapBitmap>() : nullptr;
}

std::unique_ptr<MapBitmap> ChangeMonitor::CopyChanges(const std::wstring& name) {
  if (VolumeChanges* changes = queryable(name)) return changes->CopyChanges();
  // Tracked, and no write reported since the generation began: nothing changed.
  return unreportedGeneration(name) ? std::make_unique<MapBitmap>() : nullptr;
}

// Enables the driver, then marks names tracked with 1; a volume with no id yet is marked by name
// so that its first records are kept.
void ChangeMonitor::StartChangeTracking(const std::wstring& name) {
  enable();
  auto id = volumeIds.find(name);
  if (id == volumeIds.end()) {
    trackedVolumes[withBackslash(name)] = 1;
    return;
  }
  auto set = changeSets.find(id->second);
  if (set == changeSets.end()) {
    std::cout << "StartChangeTracking failed looking for volumeID " << id->second << std::endl;
    return;
  }
  set->second->resolveGeometry();
  for (const auto& n : set->second->names()) trackedVolumes[withBackslash(n)] = 1;
}

void ChangeMonitor::monitorLoop() {
  // Wait indices are 0 stop, 1 drain request, 2 monitor; monitorEvent stays set between passes, so
  // ordinary passes repeat until a drain or a stop.
  const std::vector<platform::Event*> waitList{&stopEvent, &drainRequestEvent, &monitorEvent};
  records_.resize(monitorBatch * platform::ChangeRecord::size);
  bool draining = false;
  std::uint32_t owed = 0;  // records still to drain
  int failures = 0;        // failed drain requests in a row
  for (;;) {
    auto signalled = platform::waitAny(waitList, std::nullopt);
    if (!signalled) {
      platform::process().debugOutput("WaitForMultipleObjects failed with error " +
                                      std::to_string(platform::lastError()) + "\n");
      continue;
    }
    if (*signalled == 0) return;
    try {
      // A failed drain request is sent again a few times before the drain
      // gives up on the records still waiting.
      auto retry = [&] {
        if (++failures < drainAttempts) return pause(retryPause * failures);
        draining = false;
        failures = 0;
        finishDrain(false);
        return true;
      };
      std::uint32_t count = monitorBatch;
      // A drain first asks the driver how many records are pending, then fetches them in batches
      // of at most drainBatchLimit.
      if (*signalled == 1) {
        if (!draining) {
          if (!readU32(platform::kv::GetPendingCount, owed)) {
            if (!retry()) return;
            continue;
          }
          draining = true;
          failures = 0;
        }
        count = std::min(owed, drainBatchLimit);
      }
      CheckDriverState();
      // Nothing owed skips the fetch and counts as an empty delivery, which ends the drain as
      // complete.
      const std::optional<std::uint32_t> delivered =
          count ? fetchAndProcess(count) : std::optional<std::uint32_t>(0);
      if (!draining) {
        // A driver that keeps failing is not asked again at full speed.
        if (!delivered && !pause(retryPause)) return;
        continue;
      }
      if (!delivered) {
        if (!retry()) return;
        continue;
      }
      failures = 0;
      // A pass that delivers nothing ends the drain too: the driver may hold
      // fewer records than it counted.
      if (*delivered != 0 && *delivered < owed) {
        // For example 300 owed and 256 delivered leave 44 for the next pass; delivering those 44
        // ends the drain.
        owed -= *delivered;
        continue;
      }
      draining = false;
      finishDrain(true);
    } catch (const std::exception& e) {
      winutil::Logger::instance()->log(winutil::ERROR) << "Change monitor pass failed: " << e.what();
      // A failed pass during a drain still finishes it, as incomplete, so WaitForDrain returns.
      if (draining || *signalled == 1) {
        draining = false;
        failures = 0;
        finishDrain(false);
      }
      if (!pause(failedPassPause)) return;
    }
  }
}

// Request and monitor events are cleared before drained is set, so the loop then sleeps until
// ResumeMonitor or stop, and drainComplete_ is written before any waiter wakes.
void ChangeMonitor::finishDrain(bool complete) {
  drainComplete_ = complete;
  drainRequestEvent.reset();
  monitorEvent.reset();
  drainedEvent.set();
}

// False only when stop is signalled within the time; a timeout gives true.
bool ChangeMonitor::pause(std::chrono::milliseconds time) {
  auto stop = platform::waitAny({&stopEvent}, time);
  return !stop;
}

std::optional<std::uint32_t> ChangeMonitor::fetchAndProcess(std::uint32_t count) {
  const std::size_t bytes = std::size_t{count} * platform::ChangeRecord::size;
  if (records_.size() < bytes) records_.resize(bytes);
  std::fill(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
  auto got = controlHandle->control(platform::kv::GetChanges, nullptr, 0, records_.data(), bytes);
  if (!got) return std::nullopt;
  // A partial trailing record is ignored, and the count is capped at what was asked for.
  const auto delivered =
      static_cast<std::uint32_t>(std::min<std::size_t>(*got / platform::ChangeRecord::size, count));
  for (std::uint32_t i = 0; i < delivered; ++i) {
    const auto record = platform::ChangeRecord::decode(&records_[i * platform::ChangeRecord::size]);
    VolumeChanges* changes = GetVolumeChanges(record.volumeId);
    // Records for untracked volumes are dropped, although GetVolumeChanges has already created
    // their VolumeChanges.
    if (!changes || !IsTracked(changes->GetVolumeName())) continue;
    changes->addSectors(record.firstSector, record.sectorCount);
  }
  return delivered;
}

bool ChangeMonitor::readU32(std::uint32_t code, std::uint32_t& value) {
  std::uint8_t answer[4] = {};
  auto got = controlHandle->control(code, nullptr, 0, answer, sizeof answer);
  // Anything other than exactly four bytes counts as a failure.
  if (!got || *got != sizeof answer) return false;
  value = platform::getU32(answer);
  return true;
}

void ChangeMonitor::enable() {
  std::uint8_t one[4];
  platform::putU32(one, 1);
  controlHandle->control(platform::kv::Enable, one, sizeof one, nullptr, 0);
}

void ChangeMonitor::CheckDriverState() {
  std::uint32_t state = 0;
  // State 0 makes the monitor enable the driver again and drop every collected change, unreported
  // generation and pending record; tracked names stay listed with flag 0, so each needs
  // StartChangeTracking again.
  if (!readU32(platform::kv::GetState, state) || state != 0) return;
  enable();
  DeleteVolumeChanges();
  DiscardPendingChanges();
  for (auto& entry : trackedVolumes) entry.second = 0;
}

void ChangeMonitor::DeleteVolumeChanges() {
  changeSets.clear();
  namedGenerations.clear();
}

void ChangeMonitor::DiscardPendingChanges() {
  std::uint32_t pending = 0;
  if (!readU32(platform::kv::GetPendingCount, pending)) return;
  while (pending > 0) {
    const std::uint32_t count = std::min(pending, drainBatchLimit);
    std::vector<std::uint8_t> dropped(std::size_t{count} * platform::ChangeRecord::size, 0);
    auto got = controlHandle->control(platform::kv::GetChanges, nullptr, 0, dropped.data(),
                                      dropped.size());
    const std::size_t delivered = got ? *got / platform::ChangeRecord::size : 0;
    // A failed or empty fetch ends the loop, so a pending count that overstates the records cannot
    // spin forever.
    if (delivered == 0) break;
    pending -= static_cast<std::uint32_t>(std::min<std::size_t>(delivered, pending));
  }
}

VolumeChanges* ChangeMonitor::GetVolumeChanges(std::uint32_t volumeId) {
  auto found = changeSets.find(volumeId);
  if (found != changeSets.end()) return found->second.get();
  auto changes = std::make_unique<VolumeChanges>(controlHandle.get(), volumeId);
  // Every non-empty name of the volume maps to its id, and a generation held under such a name
  // moves to the new VolumeChanges, so keys handed out before the first write stay valid.
  for (const auto& name : changes->names()) {
    if (name.empty()) continue;
    const std::wstring named = withBackslash(name);
    volumeIds[named] = volumeId;
    auto generation = namedGenerations.find(named);
    if (generation == namedGenerations.end()) continue;
    changes->continueGeneration(generation->second);
    namedGenerations.erase(generation);
  }
  return changeSets.emplace(volumeId, std::move(changes)).first->second.get();
}

// Returns the stored flag, and 0 for a name never tracked.
std::uint32_t ChangeMonitor::IsTracked(const std::wstring& name) const {
  auto it = trackedVolumes.find(name);
  return it == trackedVolumes.end() ? 0 : it->second;
}
