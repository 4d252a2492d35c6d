#include "volume/filter_interface.h"

#include <algorithm>
#include <iostream>

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/logger.h"

FilterInterface theFilterInterface;

FilterInterface::FilterInterface() = default;

FilterInterface::~FilterInterface() {
  // The thread must not outlive the object it works on.
  if (monitorThread) StopMonitor();
}

bool FilterInterface::Open() {
  auto handle = platform::changeDevice().open(platform::kv::deviceName);
  if (!handle) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Failed to open control device.  Have you rebooted since the agent was installed? "
           "Error: "
        << handle.error();
    return false;
  }
  controlHandle = std::move(handle.value());
  events_ = std::make_shared<platform::WaitGroup>();
  stopEvent = std::make_unique<platform::Event>(false, events_);
  drainRequestEvent = std::make_unique<platform::Event>(true, events_);
  drainedEvent = std::make_unique<platform::Event>(true, events_);
  monitorEvent = std::make_unique<platform::Event>(true, events_);
  return true;
}

void FilterInterface::StartMonitor() {
  if (monitorThread) return;
  monitorThread = std::make_unique<platform::MonitorThread>([this] { MonitorThread(); });
  monitorThreadId = monitorThread->id();
  if (monitorEvent) monitorEvent->set();
}

void FilterInterface::StopMonitor() {
  if (monitorEvent) monitorEvent->reset();
  if (stopEvent) stopEvent->set();
  if (monitorThread && monitorThread->joinFor(stopLimit_)) monitorThread.reset();
}

void FilterInterface::WaitForDrain() {
  if (!drainedEvent || drainedEvent->isSet()) return;
  drainRequestEvent->set();
  platform::waitAny({drainedEvent.get()}, std::nullopt);
}

void FilterInterface::ResumeMonitor() {
  if (!drainedEvent || !drainedEvent->isSet()) return;
  drainRequestEvent->reset();
  drainedEvent->reset();
  monitorEvent->set();
}

VolumeChanges* FilterInterface::queryable(const std::wstring& name) {
  if (!controlHandle || !drainedEvent->isSet() || !IsTracked(name)) return nullptr;
  auto id = volumeIds.find(name);
  if (id == volumeIds.end()) return nullptr;
  auto set = changeSets.find(id->second);
  return set == changeSets.end() ? nullptr : set->second.get();
}

bool FilterInterface::GetChangesKey(const std::wstring& name, JournalKey::Bytes& key) {
  VolumeChanges* changes = queryable(name);
  if (!changes) return false;
  key = changes->journalKey().bytes();
  return true;
}

std::unique_ptr<MapBitmap> FilterInterface::TakeChanges(const std::wstring& name,
                                                        const JournalKey::Bytes& key) {
  VolumeChanges* changes = queryable(name);
  return changes ? changes->TakeChanges(key) : nullptr;
}

std::unique_ptr<MapBitmap> FilterInterface::CopyChanges(const std::wstring& name) {
  VolumeChanges* changes = queryable(name);
  return changes ? changes->CopyChanges() : nullptr;
}

void FilterInterface::StartChangeTracking(const std::wstring& name) {
  if (!controlHandle) return;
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
  for (const auto& n : set->second->names()) trackedVolumes[withBackslash(n)] = 1;
}

void FilterInterface::MonitorThread() {
  if (!controlHandle) return;
  try {
    monitorLoop();
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR) << e.what();
  }
}

void FilterInterface::monitorLoop() {
  const std::vector<platform::Event*> waitList{stopEvent.get(), drainRequestEvent.get(),
                                               monitorEvent.get()};
  records_.resize(monitorBatch * platform::ChangeRecord::size);
  bool draining = false;
  std::uint32_t owed = 0;  // records still to drain
  for (;;) {
    auto signalled = platform::waitAny(waitList, std::nullopt);
    if (!signalled) {
      platform::process().debugOutput("WaitForMultipleObjects failed with error " +
                                      std::to_string(platform::lastError()) + "\n");
      continue;
    }
    if (*signalled == 0) return;
    std::uint32_t count = monitorBatch;
    if (*signalled == 1) {
      if (!draining) {
        // A count that cannot be read drains nothing.
        if (!readU32(platform::kv::GetPendingCount, owed)) owed = 0;
        draining = true;
      }
      count = std::min(owed, drainBatchLimit);
    }
    CheckDriverState();
    const std::uint32_t delivered = count ? fetchAndProcess(count) : 0;
    if (!draining) continue;
    // A pass that delivers nothing ends the drain too: the driver may hold
    // fewer records than it counted.
    if (delivered != 0 && delivered < owed) {
      owed -= delivered;
      continue;
    }
    drainRequestEvent->reset();
    monitorEvent->reset();
    draining = false;
    drainedEvent->set();
  }
}

std::uint32_t FilterInterface::fetchAndProcess(std::uint32_t count) {
  const std::size_t bytes = std::size_t{count} * platform::ChangeRecord::size;
  if (records_.size() < bytes) records_.resize(bytes);
  std::fill(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
  auto got = controlHandle->control(platform::kv::GetChanges, nullptr, 0, records_.data(), bytes);
  if (!got) return 0;
  const auto delivered =
      static_cast<std::uint32_t>(std::min<std::size_t>(*got / platform::ChangeRecord::size, count));
  for (std::uint32_t i = 0; i < delivered && controlHandle; ++i) {
    const auto record = platform::ChangeRecord::decode(&records_[i * platform::ChangeRecord::size]);
    VolumeChanges* changes = GetVolumeChanges(record.volumeId);
    if (!changes || !IsTracked(changes->GetVolumeName())) continue;
    changes->addSectors(record.firstSector, record.sectorCount);
  }
  return delivered;
}

bool FilterInterface::readU32(std::uint32_t code, std::uint32_t& value) {
  std::uint8_t answer[4] = {};
  auto got = controlHandle->control(code, nullptr, 0, answer, sizeof answer);
  if (!got || *got != sizeof answer) return false;
  value = platform::getU32(answer);
  return true;
}

void FilterInterface::enable() {
  std::uint8_t one[4];
  platform::putU32(one, 1);
  controlHandle->control(platform::kv::Enable, one, sizeof one, nullptr, 0);
}

void FilterInterface::CheckDriverState() {
  if (!controlHandle) return;
  std::uint32_t state = 0;
  if (!readU32(platform::kv::GetState, state) || state != 0) return;
  enable();
  DeleteVolumeChanges();
  DiscardPendingChanges();
  for (auto& entry : trackedVolumes) entry.second = 0;
}

void FilterInterface::DeleteVolumeChanges() { changeSets.clear(); }

void FilterInterface::DiscardPendingChanges() {
  if (!controlHandle) return;
  std::uint32_t pending = 0;
  if (!readU32(platform::kv::GetPendingCount, pending)) return;
  while (pending > 0) {
    const std::uint32_t count = std::min(pending, drainBatchLimit);
    std::vector<std::uint8_t> dropped(std::size_t{count} * platform::ChangeRecord::size, 0);
    auto got = controlHandle->control(platform::kv::GetChanges, nullptr, 0, dropped.data(),
                                      dropped.size());
    const std::size_t delivered = got ? *got / platform::ChangeRecord::size : 0;
    if (delivered == 0) break;
    pending -= static_cast<std::uint32_t>(std::min<std::size_t>(delivered, pending));
  }
}

VolumeChanges* FilterInterface::GetVolumeChanges(std::uint32_t volumeId) {
  if (!controlHandle) return nullptr;
  auto found = changeSets.find(volumeId);
  if (found != changeSets.end()) return found->second.get();
  auto changes = std::make_unique<VolumeChanges>(controlHandle.get(), volumeId);
  for (const auto& name : changes->names())
    if (!name.empty()) volumeIds[withBackslash(name)] = volumeId;
  return changeSets.emplace(volumeId, std::move(changes)).first->second.get();
}

std::uint32_t FilterInterface::IsTracked(const std::wstring& name) const {
  auto it = trackedVolumes.find(name);
  return it == trackedVolumes.end() ? 0 : it->second;
}
