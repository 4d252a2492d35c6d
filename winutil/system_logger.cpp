/*
 * Sends log text to the system event log as a registered event source. Construction registers the
 * source with the platform event log and then writes the source's registry entries under the
 * Application event log key. log reports each text with the fixed category and event ID, and maps
 * the level to an event kind. A failed registration is logged once, and every later log call is
 * then silent.
 */
#include "platform/event_log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "winutil/logger.h"

namespace winutil {

namespace {

constexpr const char* eventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr std::uint16_t eventCategory = 1;
constexpr std::uint32_t eventId = 3;
constexpr std::uint32_t typesSupported = 7;

// ERROR and WARN map to their own kinds; any other level, including unknown values, is reported as
// Information.
platform::EventKind eventKind(unsigned level) {
  switch (level) {
    case ERROR: return platform::EventKind::Error;
    case WARN: return platform::EventKind::Warning;
    default: return platform::EventKind::Information;
  }
}

}  // namespace

WindowsSystemLogger::WindowsSystemLogger(const std::string& sourceName)
    : SystemLogger(sourceName), eventSource_(platform::eventLog().registerSource(sourceName)) {
  registerEventSource(sourceName, 1);
  if (!eventSource_) Logger::instance()->log(ERROR) << "Could not register NT event source";
}

WindowsSystemLogger::~WindowsSystemLogger() = default;

void WindowsSystemLogger::log(unsigned level, const std::string& text) {
  // With no source the text is dropped without any error.
  if (eventSource_) eventSource_->report(eventKind(level), eventCategory, eventId, {text});
}

// The source's message files and counts; every failure here is ignored.
void WindowsSystemLogger::registerEventSource(const std::string& sourceName,
                                              std::uint32_t categoryCount) {
  auto key = platform::registry().openOrCreate(eventLogKey + sourceName);
  if (!key) return;
  const auto program = platform::process().programPath();
  const std::string programPath = program ? program.value() : std::string();
  const auto messageFile = platform::RegValue::string(programPath, platform::ValueType::ExpandString);
  key.value()->put("EventMessageFile", messageFile);
  key.value()->put("TypesSupported", platform::RegValue::dword(typesSupported));
  key.value()->put("CategoryMessageFile", messageFile);
  key.value()->put("CategoryCount", platform::RegValue::dword(categoryCount));
}

}  // namespace winutil
