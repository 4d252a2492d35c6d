// The event log over its on-disk store, and message catalogs.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/event_log_view.h"
#include "platform/fake/fake_files.h"
#include "platform/linux/host_files.h"
#include "platform/linux/linux_event_log.h"
#include "temp_dir.h"

namespace {

using platform::EventKind;
using platform::EventRecord;
namespace err = platform::err;

class FileEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.path / "eventlog"); }
  platform::FileEventLog log() {
    return platform::FileEventLog(dir.path / "eventlog", std::make_shared<platform::FakeFiles>(dir.path / "drives"));
  }
  TempDir dir;
};

TEST_F(FileEventLogTest, ReportedRecordsComeBackNumberedWithTheirStrings) {
  auto eventLog = log();
  auto source = eventLog.registerSource("kestrad");
  ASSERT_TRUE(source);
  const std::vector<std::string> awkward = {"tab\there", "line\nend", "back\\slash", "sep\x1fx", ""};
  ASSERT_TRUE(source->report(EventKind::Warning, 1, 3, {"Service is shutting down"}));
  ASSERT_TRUE(source->report(EventKind::Error, 2, 0x2000, awkward));

  auto view = eventLog.open("Application");
  ASSERT_TRUE(view);
  EXPECT_EQ(*(*view)->recordCount(), 2u);
  EXPECT_EQ(*(*view)->oldestRecord(), 1u);
  auto records = (*view)->readForward(65536);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].number, 1u);
  EXPECT_EQ((*records)[0].kind, EventKind::Warning);
  EXPECT_EQ((*records)[0].eventId, 3u);
  EXPECT_EQ((*records)[0].source, "kestrad");
  EXPECT_EQ((*records)[1].number, 2u);
  EXPECT_EQ((*records)[1].category, 2);
  EXPECT_EQ((*records)[1].eventId, 0x2000u);
  EXPECT_EQ((*records)[1].strings, awkward);
  EXPECT_EQ((*view)->readForward(65536).error(), err::HandleEof);
}

TEST_F(FileEventLogTest, ReadsBatchByStoredSizeFromTheSoughtRecord) {
  auto source = log().registerSource("VSS");
  for (int i = 0; i < 5; ++i) source->report(EventKind::Information, 0, 1, {std::string(100, 'a' + i)});
  auto view = std::move(*log().open("Application"));
  const std::size_t one = platform::storedRecordSize("VSS", {std::string(100, 'a')});

  EXPECT_EQ(view->seek(6).code, err::InvalidParameter);
  EXPECT_EQ(view->seek(0).code, err::InvalidParameter);
  ASSERT_TRUE(view->seek(2));
  auto batch = view->readForward(2 * one + 1);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].number, 2u);
  EXPECT_EQ(view->readForward(one - 1).error(), err::InsufficientBuffer);
  batch = view->readForward(65536);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].strings[0], std::string(100, 'e'));
  EXPECT_EQ(view->readForward(65536).error(), err::HandleEof);
}

TEST_F(FileEventLogTest, TrimmingMovesTheOldestRecordAndNumbersGoOn) {
  auto source = log().registerSource("VSS");
  for (int i = 0; i < 4; ++i) source->report(EventKind::Information, 0, 1, {});
  const auto file = dir.path / "eventlog" / "Application.evt";
  ASSERT_TRUE(platform::trimEventRecords(file, 2));
  source->report(EventKind::Information, 0, 1, {});
  auto view = std::move(*log().open("Application"));
  EXPECT_EQ(*view->oldestRecord(), 3u);
  EXPECT_EQ(*view->recordCount(), 3u);
  EXPECT_EQ(view->seek(2).code, err::InvalidParameter);
  ASSERT_TRUE(view->seek(5));
  EXPECT_EQ(view->readForward(65536)->front().number, 5u);
}

TEST_F(FileEventLogTest, AppendsNumberFromTheLastRecordAlone) {
  const auto file = dir.path / "eventlog" / "Application.evt";
  auto source = log().registerSource("VSS");
  const std::string longText(9000, 'x');  // a last line longer than one tail read
  source->report(EventKind::Information, 0, 1, {"first"});
  source->report(EventKind::Information, 0, 1, {longText});
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"third"}));
  source->report(EventKind::Error, 0, 2, {longText});
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"fifth"}));
  auto records = platform::readEventRecords(file);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ((*records)[i].number, i + 1);
  EXPECT_EQ((*records)[3].strings, std::vector<std::string>{longText});

  // Only the last line is read: damage further back does not stop an append,
  // a damaged last line does.
  std::string text = *platform::host::readFile(file);
  std::ofstream(file, std::ios::trunc) << "garbage\n" << text;
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"sixth"}));
  std::ofstream(file, std::ios::app) << "7\tbroken\n";
  EXPECT_EQ(source->report(EventKind::Error, 0, 2, {}).code, err::Crc);
  std::ofstream(file, std::ios::trunc) << text;
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"again"}));
  EXPECT_EQ(platform::readEventRecords(file)->back().number, 6u);
}

TEST_F(FileEventLogTest, MissingStoreFailsRegistrationAndOpening) {
  std::filesystem::remove_all(dir.path / "eventlog");
  EXPECT_EQ(log().registerSource("kestrad"), nullptr);
  EXPECT_EQ(log().open("Application").error(), err::FileNotFound);
}

TEST_F(FileEventLogTest, MessageCatalogsLoadFromDrivePaths) {
  std::filesystem::create_directories(dir.path / "drives" / "C" / "Windows");
  std::ofstream(dir.path / "drives" / "C" / "Windows" / "vss.msg")
      << "# catalog\n0x2000 Volume Shadow Copy Service error: %1%nCode %2 (100%%) %3\n";
  auto file = log().loadMessageFile("C:\\Windows\\vss.msg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->format(0x2000, {"boom", "7"}), "Volume Shadow Copy Service error: boom\r\nCode 7 (100%) %3");
  EXPECT_EQ(file->format(5, {}), platform::systemMessage(5));  // the system's table
  EXPECT_EQ(file->format(0x12345, {}), std::nullopt);

  for (const std::string value : {"%SystemRoot%\\vss.msg", "C:\\a.msg;C:\\b.msg", "C:\\Windows\\none.msg"})
    EXPECT_EQ(log().loadMessageFile(value), nullptr) << value;
}

}  // namespace
