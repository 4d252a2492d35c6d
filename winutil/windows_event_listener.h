// Copies what the snapshot service wrote to the Application event log during
// a backup into the agent's log. Build it before the snapshot is requested;
// call logNewEvents when the backup fails. One thread uses it.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {
class EventLogView;
struct EventRecord;
}  // namespace platform

namespace winutil {

class WindowsEventListener {
 public:
  // Notes the end of the Application log; raises AgentException when the log
  // or its record numbers cannot be read.
  WindowsEventListener();
  WindowsEventListener(const WindowsEventListener&) = delete;
  WindowsEventListener& operator=(const WindowsEventListener&) = delete;

  // Logs at ERROR every record of the sources "VSS" and "VOLSNAP" written
  // since construction (again from the start on each call). Raises nothing.
  void logNewEvents();

 private:
  // Positions the log on the first record written since construction.
  bool seekToNewRecords();
  void handleRecord(const platform::EventRecord& record, unsigned& n);

  std::shared_ptr<platform::EventLogView> eventLog;
  std::uint32_t recordCount = 0;
  std::uint32_t oldestRecord = 0;
};

}  // namespace winutil
