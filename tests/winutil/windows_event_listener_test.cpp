/*
 * Tests winutil::WindowsEventListener against a fake platform. The fixture installs a fake event
 * log and registry, points the VSS and VOLSNAP sources at message catalogs, and appends
 * Application records. The listener notes where the log ends when it is constructed. logNewEvents
 * then reads every record after that point, prints each VSS or volsnap record's index, ID, source
 * and first string on standard output, and logs its formatted message at ERROR. In the cases
 * tested, registry and formatting failures give a warning or nothing, and never an ERROR line.
 */
#include "winutil/windows_event_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/fake_event_log.h"
#include "platform/fake/fake_registry.h"
#include "platform/platform.h"
#include "tests/volume/log_capture.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each source's key holds an EventMessageFile value naming the catalog used to format its records.
const std::string vssKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VSS";
const std::string volsnapKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VOLSNAP";
const std::string vssCatalogPath = "/machine/eventlog/messages/vss.msg";
const std::string volsnapCatalogPath = "/machine/eventlog/messages/volsnap.msg";

class EventListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = std::make_unique<platform::Platform>();
    p->eventLog = events;
    p->registry = registry;
    platform::install(std::move(p));
    registerSources();
    addCatalogs();
  }
  void registerSources() {
    registry->set(vssKey, "EventMessageFile", platform::RegValue::string(vssCatalogPath));
    registry->set(volsnapKey, "EventMessageFile", platform::RegValue::string(volsnapCatalogPath));
  }
  void addCatalogs() {
    // Each catalog line maps a hexadecimal ID to a message in which %1, %2 and so on take the
    // record's strings and %n marks a line break.
    events->addMessageFile(vssCatalogPath,
                           "0x2001 Unexpected error %1.  hr = %2.%n%nOperation:%n   %3\n"
                           "0x3001 Writer %1 failed.\n");
    events->addMessageFile(volsnapCatalogPath, "0x19 The shadow copies of volume %1 were deleted.\n");
  }
  // Uninstalling the fake platform keeps this test's log and registry away from later tests.
  void TearDown() override { platform::install(nullptr); }

  // Appends a record to the Application log after all existing ones.
  void add(const std::string& source, std::uint32_t id, std::vector<std::string> strings) {
    platform::EventRecord r;
    r.source = source;
    r.eventId = id;
    r.strings = std::move(strings);
    events->add("Application", std::move(r));
  }

  // Runs logNewEvents and returns what it printed on standard output
  // besides the agent's own log lines.
  std::string logNewEvents(winutil::WindowsEventListener& listener) {
    ::testing::internal::CaptureStdout();
    listener.logNewEvents();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    // The agent's own log lines begin with a timestamp; dropping them leaves only what the
    // listener printed directly.
    static const std::regex logLine(R"(^\d{4}-\w{3}-\d{2} \d\d:\d\d:\d\d )");
    std::string out, line;
    while (std::getline(in, line))
      if (!std::regex_search(line, logLine)) out += line + "\n";
    return out;
  }

  std::shared_ptr<platform::FakeEventLog> events = std::make_shared<platform::FakeEventLog>();
  std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
  // Collects the logger's lines by level for the whole test.
  testutil::LogCapture logs;
};

TEST_F(EventListener, OpenFailureRaisesWithTheErrorAndLocation) {
  // AccessDenied is error 5, which the message shows in parentheses followed by the system's text
  // for 5.
  events->failOpen(platform::err::AccessDenied);
  try {
    winutil::WindowsEventListener listener;
    FAIL() << "no exception";
  } catch (const winutil::AgentException& e) {
    EXPECT_THAT(e.what(), StartsWith("Could not open event log. (5): " + winutil::systemMessage(5)));
    EXPECT_THAT(e.what(), HasSubstr("WindowsEventListener"));
  }
}

TEST_F(EventListener, NothingNewWritesNothing) {
  // This record exists before construction, so the listener treats it as old.
  add("VSS", 0x2001, {"a", "b", "c"});
  winutil::WindowsEventListener listener;
  EXPECT_EQ("", logNewEvents(listener));
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(EventListener, CopiesOnlyNewSnapshotRecordsOnOneLineEach) {
  // Added before construction, so this record is skipped later.
  add("VSS", 0x3001, {"old"});
  winutil::WindowsEventListener listener;
  add("Service Control Manager", 7036, {"x"});
  add("VSS", 0x2001, {"CreateSnapshot", "0x80042306", "Adding volume"});
  add("volsnap", 0x19, {"C:"});
  add("Disk", 11, {"y"});

  const std::string out = logNewEvents(listener);
  // Only the VSS and volsnap records count. Their indexes start at 0 and skip the other sources'
  // records, and only the first string is printed.
  EXPECT_EQ(
      "0 Event ID: 0x2001\nEvent source: VSS\nStrings: CreateSnapshot\n"
      "1 Event ID: 0x19\nEvent source: volsnap\nStrings: C:\n",
      out);
  // Each %n becomes two spaces, so "%2.%n%nOperation:" yields "0x80042306.    Operation:". The
  // lower-case source volsnap still finds the VOLSNAP key.
  EXPECT_THAT(logs.at(winutil::ERROR),
              ElementsAre("VSS: Unexpected error CreateSnapshot.  hr = 0x80042306.    Operation:     Adding volume",
                          "volsnap: The shadow copies of volume C: were deleted."));
  EXPECT_THAT(logs.at(winutil::WARN), IsEmpty());

  // A second call starts again where the log ended at construction.
  EXPECT_EQ(out, logNewEvents(listener));
  // Two messages from each of the two calls.
  EXPECT_EQ(4u, logs.at(winutil::ERROR).size());
}

TEST_F(EventListener, NewRecordsFollowTheOldestPlusTheCount) {
  for (int i = 0; i < 5; ++i) add("VSS", 0x3001, {"old " + std::to_string(i)});
  // Records 3 to 5 remain, so the oldest is 3 and the count is 3. The first new record is number 3
  // + 3 = 6, and only "new" is logged.
  events->trim("Application", 3);  // records 3..5 remain
  winutil::WindowsEventListener listener;
  add("VSS", 0x3001, {"new"});
  logNewEvents(listener);
  EXPECT_THAT(logs.at(winutil::ERROR), ElementsAre("VSS: Writer new failed."));
}

TEST_F(EventListener, AnEmptyLogMakesEveryLaterRecordNew) {
  // The log is empty at construction, so every record added afterward counts as new.
  winutil::WindowsEventListener listener;
  add("VSS", 0x3001, {"first"});
  logNewEvents(listener);
  EXPECT_THAT(logs.at(winutil::ERROR), ElementsAre("VSS: Writer first failed."));
}

TEST_F(EventListener, ReadsMoreThanOneBufferOfRecords) {
  winutil::WindowsEventListener listener;
  // 400 records of over 1000 bytes each need more than one read of the log. All 200 VSS records
  // must still arrive in order, indexed 0 to 199.
  const std::string filler(1000, 'f');
  for (int i = 0; i < 200; ++i) {
    add("VSS", 0x3001, {std::to_string(i), filler});
    add("Other", 1, {filler});
  }
  const std::string out = logNewEvents(listener);
  const auto errors = logs.at(winutil::ERROR);
  ASSERT_EQ(200u, errors.size());
  EXPECT_EQ("VSS: Writer 0 failed.", errors.front());
  EXPECT_EQ("VSS: Writer 199 failed.", errors.back());
  EXPECT_THAT(out, HasSubstr("\n199 Event ID: 0x3001\n"));
}

TEST_F(EventListener, RegistryAndFormatFailuresWarnOrSkip) {
  // Each case gives a registry change, the event ID to log and the warnings expected for it.
  const struct {
    const char* name;
    std::function<void(platform::FakeRegistry&)> setup;
    std::uint32_t id;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no source key", [](platform::FakeRegistry& r) { r.removeTree(vssKey); }, 0x3001,
       {"Unable to open registry key for log file"}},
      {"no message file value", [](platform::FakeRegistry& r) { r.removeTree(vssKey); r.set(vssKey, "Other", platform::RegValue::dword(1)); },
       0x3001, {"unable to query registry key value for log event"}},
      {"value over 520 bytes",
       [](platform::FakeRegistry& r) {
         // The path is 606 characters long, over the 520-byte limit the case name gives.
         r.set(vssKey, "EventMessageFile", platform::RegValue::string("/" + std::string(600, 'm') + ".msg"));
       },
       0x3001, {"unable to query registry key value for log event"}},
      {"value with environment references",
       [](platform::FakeRegistry& r) {
         // A path with %SystemRoot% is stored as an expandable string; this case expects neither a
         // warning nor an error.
         r.set(vssKey, "EventMessageFile",
                         platform::RegValue::string("%SystemRoot%\\system32\\vssvc.msg", platform::ValueType::ExpandString));
       },
       0x3001, {}},
      {"unknown message id", [](platform::FakeRegistry&) {}, 0xC0DE0001, {"Could not format log message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases removed the VSS key, so each case restores it and collects its own warnings.
    registerSources();
    testutil::LogCapture captured;
    c.setup(*registry);
    winutil::WindowsEventListener listener;
    add("VSS", c.id, {"s"});
    // Whatever failed, the record's line on standard output is still printed.
    EXPECT_THAT(logNewEvents(listener), StartsWith("0 Event ID: 0x"));
    EXPECT_EQ(c.warnings, captured.at(winutil::WARN));
    EXPECT_THAT(captured.at(winutil::ERROR), IsEmpty());
  }
}

}  // namespace
