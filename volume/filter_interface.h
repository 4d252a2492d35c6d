// The agent's one interface to the change-tracking volume filter driver: the
// control device, the monitor thread that turns the driver's change records
// into changed-cluster ranges per volume, and the drain handshake through
// which a backup reads, takes and restarts a volume's changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"
#include "volume/change_monitor.h"
#include "volume/journal_key.h"
#include "volume/map_bitmap.h"

class FilterInterface {
 public:
  FilterInterface();
  FilterInterface(const FilterInterface&) = delete;
  FilterInterface& operator=(const FilterInterface&) = delete;
  // Stops a monitor thread still running; one whose stop already timed out
  // is not waited for again and keeps what it works on.
  virtual ~FilterInterface();

  // Opens "\\.\KvControlDevice"; false (and an ERROR line) when it cannot.
  bool Open();
  void StartMonitor();
  // Asks the monitor thread to end and waits for it up to the stop limit.
  void StopMonitor();
  // Brings the change sets up to date and holds the monitor thread still.
  void WaitForDrain();
  void ResumeMonitor();
  // Whether the drain that holds the thread still brought in every record
  // that was waiting when it began.
  bool DrainComplete() const;

  // The three queries answer only inside a drained window, for a tracked
  // volume that has a change set. `name` is the volume GUID path with its
  // trailing backslash.
  bool GetChangesKey(const std::wstring& name, JournalKey::Bytes& key);
  // Starts a new generation under a new key whether or not it returns the
  // collected changes.
  std::unique_ptr<MapBitmap> TakeChanges(const std::wstring& name, const JournalKey::Bytes& key);
  std::unique_ptr<MapBitmap> CopyChanges(const std::wstring& name);
  void StartChangeTracking(const std::wstring& name);

  // The one-backup-at-a-time lock of the backup request.
  std::mutex backupMutex;

  // How long StopMonitor waits for the thread (100 s; shorter in tests).
  void setStopLimit(std::chrono::milliseconds limit) { stopLimit_ = limit; }

 private:
  friend struct FilterInterfaceProbe;

  // Shared with the monitor thread; none while the device is not open.
  std::shared_ptr<ChangeMonitor> monitor_;
  std::unique_ptr<platform::MonitorThread> monitorThread;
  std::uint32_t monitorThreadId = 0;
  bool stopTimedOut_ = false;
  std::chrono::milliseconds stopLimit_{100000};
};

// The process's one instance.
extern FilterInterface theFilterInterface;
