/*
 * Remembers how far the Application log reached at construction. On request it seeks past that
 * point and reads the rest in 64 KiB batches. For each record from a snapshot source, it prints a
 * numbered header to standard output and logs the message text built with that source's registered
 * message file.
 */
#include "winutil/windows_event_listener.h"

#include <iostream>
#include <sstream>
#include <string>

#include "platform/event_log.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace winutil {

namespace {

constexpr std::size_t readBufferBytes = 65536;
constexpr std::size_t messageFileValueBytes = 520;
const char* const sourceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool isSnapshotSource(const std::string& source) {
  std::string folded;
  // Only ASCII letters are upper-cased, so "vss" and "VolSnap" both match; other bytes are
  // compared unchanged.
  for (char c : source) folded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return folded == "VSS" || folded == "VOLSNAP";
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

LogStream log(unsigned level) { return Logger::instance()->log(level); }

}  // namespace

WindowsEventListener::WindowsEventListener() {
  auto view = platform::eventLog().open("Application");
  if (!view) throw AgentException(lastErrorText("Could not open event log."), WINUTIL_LOCATION);
  eventLog = std::move(*view);
  auto count = eventLog->recordCount();
  if (!count) throw AgentException(lastErrorText("Failed to get the number of event logs"), WINUTIL_LOCATION);
  recordCount = *count;
  auto oldest = eventLog->oldestRecord();
  if (!oldest) throw AgentException(lastErrorText("Failed to get oldest event log"), WINUTIL_LOCATION);
  oldestRecord = *oldest;
}

bool WindowsEventListener::seekToNewRecords() {
  // Seeks to oldest plus count: with oldest 100 and 5 records at construction, reading starts at
  // record 105.
  if (recordCount != 0) return eventLog->seek(oldestRecord + recordCount).ok();
  // The log was empty: whatever it holds now is new.
  auto oldest = eventLog->oldestRecord();
  return oldest && eventLog->seek(*oldest).ok();
}

void WindowsEventListener::logNewEvents() {
  try {
    if (!seekToNewRecords()) return;
    // Numbers the printed headers across all batches of one call and restarts at 0 on every call.
    unsigned n = 0;
    // Reading ends at the first call for which readForward returns no batch.
    for (auto batch = eventLog->readForward(readBufferBytes); batch; batch = eventLog->readForward(readBufferBytes))
      for (const auto& record : *batch)
        if (isSnapshotSource(record.source)) handleRecord(record, n);
  } catch (const std::exception& e) {
    log(WARN) << "Could not copy the snapshot service's events: " << e.what();
  }
}

void WindowsEventListener::handleRecord(const platform::EventRecord& record, unsigned& n) {
  std::ostringstream header;
  header << n << " Event ID: 0x" << std::hex << record.eventId << "\n"
         << "Event source: " << record.source << "\n"
         << "Strings: " << (record.strings.empty() ? std::string() : record.strings.front()) << "\n";
  std::cout << header.str() << std::flush;
  // Advances even when the message lookup below fails, so every matching record uses up one
  // number.
  ++n;

  auto key = platform::registry().open(sourceKeyPrefix + record.source, platform::KeyAccess::Query);
  if (!key) {
    log(WARN) << "Unable to open registry key for log file";
    return;
  }
  auto value = (*key)->get("EventMessageFile", messageFileValueBytes);
  if (!value) {
    log(WARN) << "unable to query registry key value for log event";
    return;
  }
  auto module = platform::eventLog().loadMessageFile(value->text());
  // A message file that cannot be loaded ends the record silently, after its header has been
  // printed.
  if (!module) return;
  auto text = module->format(record.eventId, record.strings);
  if (!text) {
    log(WARN) << "Could not format log message";
    return;
  }
  // Line breaks are turned into spaces so that each event gives one log line.
  log(ERROR) << record.source << ": " << oneLine(*text);
}

}  // namespace winutil
