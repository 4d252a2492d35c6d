/*
 * Forwards the drain and query calls to a ChangeMonitor that exists only after Open succeeds,
 * answering false or null without one. StartMonitor prepares the monitor and runs it on a thread;
 * StopMonitor asks it to end and joins with a time limit.
 */
#include "volume/filter_interface.h"

#include "platform/platform.h"
#include "winutil/logger.h"

FilterInterface theFilterInterface;

FilterInterface::FilterInterface() = default;

FilterInterface::~FilterInterface() {
  if (monitorThread && !stopTimedOut_) StopMonitor();
}

bool FilterInterface::Open() {
  auto handle = platform::changeDevice().open(platform::kv::deviceName);
  if (!handle) {
    const std::string cause = platform::changeDevice().openFailureCause(handle.error());
    if (!cause.empty()) winutil::Logger::instance()->log(winutil::ERROR) << cause;
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Failed to open control device.  Have you rebooted since the agent was installed? "
           "Error: "
        << handle.error();
    return false;
  }
  monitor_ = std::make_shared<ChangeMonitor>(std::move(handle.value()));
  return true;
}

void FilterInterface::StartMonitor() {
  // At most one thread runs, and none before Open.
  if (monitorThread || !monitor_) return;
  // Called on this thread before the monitor thread exists, as ChangeMonitor requires.
  monitor_->starting();
  // The lambda holds its own shared_ptr copy, so the monitor lives as long as the thread even if
  // this object goes first.
  monitorThread = std::make_unique<platform::MonitorThread>([monitor = monitor_] { monitor->run(); });
  monitorThreadId = monitorThread->id();
}

void FilterInterface::StopMonitor() {
  if (monitor_) monitor_->requestStop();
  if (!monitorThread) return;
  // On timeout the thread object is kept, so a later StartMonitor returns at once and the
  // destructor skips the join.
  stopTimedOut_ = !monitorThread->joinFor(stopLimit_);
  if (!stopTimedOut_) monitorThread.reset();
}

void FilterInterface::WaitForDrain() {
  if (monitor_) monitor_->WaitForDrain();
}

void FilterInterface::ResumeMonitor() {
  if (monitor_) monitor_->ResumeMonitor();
}

bool FilterInterface::DrainComplete() const { return monitor_ && monitor_->drainComplete(); }

bool FilterInterface::GetChangesKey(const std::wstring& name, JournalKey::Bytes& key) {
  return monitor_ && monitor_->GetChangesKey(name, key);
}

std::unique_ptr<MapBitmap> FilterInterface::TakeChanges(const std::wstring& name,
                                                        const JournalKey::Bytes& key) {
  return monitor_ ? monitor_->TakeChanges(name, key) : nullptr;
}

std::unique_ptr<MapBitmap> FilterInterface::CopyChanges(const std::wstring& name) {
  return monitor_ ? monitor_->CopyChanges(name) : nullptr;
}

void FilterInterface::StartChangeTracking(const std::wstring& name) {
  if (monitor_) monitor_->StartChangeTracking(name);
}
