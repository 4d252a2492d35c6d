// The change sets of the driver's volumes and the monitor thread's work on
// them: the control device, the events of the drain handshake, the passes
// that fetch change records, and the queries a backup makes while the thread
// is held still. FilterInterface shares one with its monitor thread, so a
// thread left running after a stop never uses a destroyed object.
//
// The maps and change sets carry no lock: the monitor thread touches them
// only while it monitors or drains, a backup only between WaitForDrain and
// ResumeMonitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_device.h"
#include "platform/sync.h"
#include "volume/journal_key.h"
#include "volume/map_bitmap.h"
#include "volume/volume_changes.h"

class ChangeMonitor {
 public:
  // Records fetched per pass while monitoring.
  static constexpr std::uint32_t monitorBatch = 1024;
  // Records fetched at most per pass while draining; a larger drain takes
  // further passes.
  static constexpr std::uint32_t drainBatchLimit = 65536;
  // Failed requests in a row after which a drain gives up on the records
  // still waiting.
  static constexpr int drainAttempts = 5;

  explicit ChangeMonitor(std::unique_ptr<platform::ControlHandle> controlHandle);
  ChangeMonitor(const ChangeMonitor&) = delete;
  ChangeMonitor& operator=(const ChangeMonitor&) = delete;

  // The monitor thread's body: passes until the stop event. A pass that
  // fails is logged and the thread goes on.
  void run();
  // Before the thread starts: it starts monitoring.
  void starting();
  void requestStop();

  void WaitForDrain();
  void ResumeMonitor();
  // Whether the last drain brought in every record that was waiting when it
  // began; false too when the thread ended instead of draining.
  bool drainComplete() const { return drainComplete_; }

  bool GetChangesKey(const std::wstring& name, JournalKey::Bytes& key);
  std::unique_ptr<MapBitmap> TakeChanges(const std::wstring& name, const JournalKey::Bytes& key);
  std::unique_ptr<MapBitmap> CopyChanges(const std::wstring& name);
  void StartChangeTracking(const std::wstring& name);

 private:
  friend struct FilterInterfaceProbe;

  void monitorLoop();
  // Fetches up to `count` records and adds those of tracked volumes; the
  // number delivered, none when the request failed.
  std::optional<std::uint32_t> fetchAndProcess(std::uint32_t count);
  // Ends a drain; the monitor thread then holds still.
  void finishDrain(bool complete);
  // Waits a little before a failed request is sent again; false when the
  // stop event came instead.
  bool pause(std::chrono::milliseconds time);
  void CheckDriverState();
  void DeleteVolumeChanges();
  void DiscardPendingChanges();
  VolumeChanges* GetVolumeChanges(std::uint32_t volumeId);
  std::uint32_t IsTracked(const std::wstring& name) const;
  // The change set a query may answer from, or none.
  VolumeChanges* queryable(const std::wstring& name);
  bool inDrainedWindow(const std::wstring& name) const;
  // The generation a backup started on a tracked volume the driver has
  // reported no write on since, or none.
  const JournalKey* unreportedGeneration(const std::wstring& name) const;
  // A u32 answer, valid only when the request succeeds with exactly 4 bytes.
  bool readU32(std::uint32_t code, std::uint32_t& value);
  void enable();

  std::shared_ptr<platform::WaitGroup> events_ = std::make_shared<platform::WaitGroup>();
  platform::Event drainRequestEvent{true, events_};
  platform::Event drainedEvent{true, events_};
  platform::Event monitorEvent{true, events_};
  platform::Event stopEvent{false, events_};
  // Set while no monitor thread runs: a drain cannot come then.
  platform::Event idleEvent{true, events_};
  std::unique_ptr<platform::ControlHandle> controlHandle;
  std::map<std::uint32_t, std::unique_ptr<VolumeChanges>> changeSets;
  std::map<std::wstring, std::uint32_t> volumeIds;
  std::map<std::wstring, std::uint32_t> trackedVolumes;
  // Keys of generations that backups started on tracked volumes the driver
  // has not reported yet; the volume's change set carries them on.
  std::map<std::wstring, JournalKey> namedGenerations;

  std::vector<std::uint8_t> records_;  // the reusable record buffer
  std::atomic<bool> drainComplete_{true};
};
