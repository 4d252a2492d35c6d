// The agent's one interface to the change-tracking volume filter driver: the
// control device, the monitor thread that turns the driver's change records
// into changed-cluster ranges per volume, and the drain handshake through
// which a backup reads, takes and restarts a volume's changes.
//
// The maps and change sets carry no lock: the monitor thread touches them
// only while it monitors or drains, a backup only between WaitForDrain and
// ResumeMonitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/change_device.h"
#include "platform/sync.h"
#include "volume/journal_key.h"
#include "volume/map_bitmap.h"
#include "volume/volume_changes.h"

class FilterInterface {
 public:
  // Records fetched per pass while monitoring.
  static constexpr std::uint32_t monitorBatch = 1024;
  // Records fetched at most per pass while draining; a larger drain takes
  // further passes.
  static constexpr std::uint32_t drainBatchLimit = 65536;

  FilterInterface();
  FilterInterface(const FilterInterface&) = delete;
  FilterInterface& operator=(const FilterInterface&) = delete;
  virtual ~FilterInterface();

  // Opens "\\.\KvControlDevice"; false (and an ERROR line) when it cannot.
  bool Open();
  void StartMonitor();
  // Asks the monitor thread to end and waits for it up to the stop limit.
  void StopMonitor();
  // Brings the change sets up to date and holds the monitor thread still.
  void WaitForDrain();
  void ResumeMonitor();

  // The three queries answer only inside a drained window, for a tracked
  // volume that has a change set. `name` is the volume GUID path with its
  // trailing backslash.
  bool GetChangesKey(const std::wstring& name, JournalKey::Bytes& key);
  std::unique_ptr<MapBitmap> TakeChanges(const std::wstring& name, const JournalKey::Bytes& key);
  std::unique_ptr<MapBitmap> CopyChanges(const std::wstring& name);
  void StartChangeTracking(const std::wstring& name);

  // The one-backup-at-a-time lock of the backup request.
  std::mutex backupMutex;

  // How long StopMonitor waits for the thread (100 s; shorter in tests).
  void setStopLimit(std::chrono::milliseconds limit) { stopLimit_ = limit; }

 private:
  friend struct FilterInterfaceProbe;

  void MonitorThread();
  void monitorLoop();
  // Fetches up to `count` records and adds those of tracked volumes; returns
  // the number delivered (0 when the request failed).
  std::uint32_t fetchAndProcess(std::uint32_t count);
  void CheckDriverState();
  void DeleteVolumeChanges();
  void DiscardPendingChanges();
  VolumeChanges* GetVolumeChanges(std::uint32_t volumeId);
  std::uint32_t IsTracked(const std::wstring& name) const;
  // The change set a query may answer from, or none.
  VolumeChanges* queryable(const std::wstring& name);
  // A u32 answer, valid only when the request succeeds with exactly 4 bytes.
  bool readU32(std::uint32_t code, std::uint32_t& value);
  void enable();

  std::shared_ptr<platform::WaitGroup> events_;
  std::unique_ptr<platform::Event> drainRequestEvent;
  std::unique_ptr<platform::Event> drainedEvent;
  std::unique_ptr<platform::Event> monitorEvent;
  std::unique_ptr<platform::Event> stopEvent;
  std::unique_ptr<platform::MonitorThread> monitorThread;
  std::uint32_t monitorThreadId = 0;
  std::unique_ptr<platform::ControlHandle> controlHandle;
  std::map<std::uint32_t, std::unique_ptr<VolumeChanges>> changeSets;
  std::map<std::wstring, std::uint32_t> volumeIds;
  std::map<std::wstring, std::uint32_t> trackedVolumes;

  std::vector<std::uint8_t> records_;  // the reusable record buffer
  std::chrono::milliseconds stopLimit_{100000};
};

// The process's one instance.
extern FilterInterface theFilterInterface;
