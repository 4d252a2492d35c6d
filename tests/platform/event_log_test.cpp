// The event log over its on-disk store, and message catalogs.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/event_log_view.h"
#include "platform/fake/fake_files.h"
#include "platform/linux/event_ring.h"
#include "platform/linux/host_files.h"
#include "platform/linux/linux_event_log.h"
#include "temp_dir.h"

namespace {

using platform::EventKind;
using platform::EventRecord;
namespace err = platform::err;

// log() builds a new FileEventLog on every call over the same directory and a FakeFiles rooted at
// drives/, so what one instance writes the next reads from disk.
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
  // Strings holding a tab, a newline, a backslash, the 0x1f byte, and an empty one must come back
  // unchanged.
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
  // All five records have the same stored size, `one`, so byte budgets count whole records.
  const std::size_t one = platform::storedRecordSize("VSS", {std::string(100, 'a')});

  EXPECT_EQ(view->seek(6).code, err::InvalidParameter);
  EXPECT_EQ(view->seek(0).code, err::InvalidParameter);
  ASSERT_TRUE(view->seek(2));
  // 2 * one + 1 bytes fit two records but not three, so records 2 and 3 come back.
  auto batch = view->readForward(2 * one + 1);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].number, 2u);
  // A budget smaller than the next record, 4, is an error, not an empty batch.
  EXPECT_EQ(view->readForward(one - 1).error(), err::InsufficientBuffer);
  batch = view->readForward(65536);
  ASSERT_EQ(batch->size(), 2u);
  // The second batch is records 4 and 5; the fifth's text is 100 'e's.
  EXPECT_EQ((*batch)[1].strings[0], std::string(100, 'e'));
  EXPECT_EQ(view->readForward(65536).error(), err::HandleEof);
}

TEST_F(FileEventLogTest, TrimmingMovesTheOldestRecordAndNumbersGoOn) {
  auto source = log().registerSource("VSS");
  for (int i = 0; i < 4; ++i) source->report(EventKind::Information, 0, 1, {});
  const auto file = dir.path / "eventlog" / "Application.evt";
  // Trimming to 2 keeps records 3 and 4, and the next report still gets number 5.
  ASSERT_TRUE(platform::trimEventRecords(file, 2));
  source->report(EventKind::Information, 0, 1, {});
  auto view = std::move(*log().open("Application"));
  EXPECT_EQ(*view->oldestRecord(), 3u);
  EXPECT_EQ(*view->recordCount(), 3u);
  EXPECT_EQ(view->seek(2).code, err::InvalidParameter);
  ASSERT_TRUE(view->seek(5));
  EXPECT_EQ(view->readForward(65536)->front().number, 5u);
}

TEST_F(FileEventLogTest, AppendsNumberFromTheHeaderAlone) {
  const auto file = dir.path / "eventlog" / "Application.evt";
  auto source = log().registerSource("VSS");
  const std::string longText(9000, 'x');  // a line longer than a cursor's first slices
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

  // Only the header is read: damage to a record does not stop an append, a
  // damaged header stops appends and reads alike.
  const std::string text = *platform::host::readFile(file);
  // Turning the 'f' of "first" into a tab damages that record only.
  std::string damaged = text;
  damaged[text.find("first")] = '\t';
  ASSERT_TRUE(platform::host::replaceFile(file, damaged));
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"sixth"}));
  damaged = *platform::host::readFile(file);
  // A changed first byte damages the header.
  damaged[0] = 'X';
  ASSERT_TRUE(platform::host::replaceFile(file, damaged));
  EXPECT_EQ(source->report(EventKind::Error, 0, 2, {}).code, err::Crc);
  EXPECT_EQ((*log().open("Application"))->recordCount().error(), err::Crc);
  // Restoring the five-record file also restores its header, so the sixth report is lost and
  // "again" becomes number 6.
  ASSERT_TRUE(platform::host::replaceFile(file, text));
  ASSERT_TRUE(source->report(EventKind::Error, 0, 2, {"again"}));
  EXPECT_EQ(platform::readEventRecords(file)->back().number, 6u);
}

// Record i's text, of a length that varies with i.
std::string textOf(std::uint32_t i) { return std::to_string(i) + std::string(i * 37 % 200, 'a' + i % 26); }

TEST_F(FileEventLogTest, FullLogKeepsItsNewestRecordsInOrderAndNumbersGoOn) {
  const auto file = dir.path / "eventlog" / "Application.evt";
  // Larger than a search's last linear stretch, so that seeks search.
  constexpr std::uint64_t maxSize = 65536;
  ASSERT_TRUE(platform::resizeEventLog(file, maxSize));
  auto source = log().registerSource("VSS");
  std::unique_ptr<platform::EventLogView> early;
  constexpr std::uint32_t total = 3000;
  for (std::uint32_t i = 1; i <= total; ++i) {
    ASSERT_TRUE(source->report(EventKind::Warning, 0, i, {textOf(i)})) << i;
    // This view sits at record 3, which the full ring later overwrites.
    if (i == 10) {
      early = std::move(*log().open("Application"));
      ASSERT_TRUE(early->seek(3));
    }
  }
  EXPECT_LE(std::filesystem::file_size(file), maxSize);
  EXPECT_EQ(*platform::eventLogMaxSize(file), maxSize);

  // The newest records, consecutive up to the last one written, each whole.
  auto records = platform::readEventRecords(file);
  ASSERT_TRUE(records);
  // Only bounds are checked, since how many records fit in 64 KiB depends on their varying sizes.
  ASSERT_GT(records->size(), 200u);
  ASSERT_LT(records->size(), 1000u);
  // The kept records are the last ones written, so the oldest is 3001 minus their count.
  const std::uint32_t oldest = total + 1 - static_cast<std::uint32_t>(records->size());
  for (std::size_t k = 0; k < records->size(); ++k) {
    const auto& r = (*records)[k];
    ASSERT_EQ(r.number, oldest + k);
    EXPECT_EQ(r.eventId, r.number);
    EXPECT_EQ(r.strings, std::vector<std::string>{textOf(r.number)});
  }
  auto view = std::move(*log().open("Application"));
  EXPECT_EQ(*view->oldestRecord(), oldest);
  EXPECT_EQ(*view->recordCount(), records->size());
  EXPECT_EQ(view->seek(oldest - 1).code, err::InvalidParameter);
  EXPECT_EQ(view->seek(total + 1).code, err::InvalidParameter);
  for (std::uint32_t n = oldest; n <= total; ++n) {
    ASSERT_TRUE(view->seek(n)) << n;
    ASSERT_EQ(view->readForward(512)->front().number, n);
  }

  // Sought reads walk on through the ring's wrap in batches.
  for (std::uint32_t from : {oldest, oldest + 1, (oldest + total) / 2, total}) {
    ASSERT_TRUE(view->seek(from)) << from;
    std::uint32_t expected = from;
    for (auto batch = view->readForward(2048); batch; batch = view->readForward(2048))
      for (const auto& r : *batch) {
        EXPECT_EQ(r.number, expected++);
        EXPECT_EQ(r.strings, std::vector<std::string>{textOf(r.number)});
      }
    EXPECT_EQ(expected, total + 1) << from;
  }
  // A view whose next record has been overwritten reads on from the oldest.
  EXPECT_EQ(early->readForward(65536)->front().number, oldest);

  // Numbers go on counting after the log has wrapped.
  ASSERT_TRUE(source->report(EventKind::Warning, 0, 1, {"after"}));
  EXPECT_EQ(platform::readEventRecords(file)->back().number, total + 1);
}

TEST_F(FileEventLogTest, AViewReadsOnWhereItWasThroughAppendsAndResizes) {
  const auto file = dir.path / "eventlog" / "Application.evt";
  auto source = log().registerSource("VSS");
  for (std::uint32_t i = 1; i <= 10; ++i) source->report(EventKind::Information, 0, i, {textOf(i)});
  auto view = std::move(*log().open("Application"));
  ASSERT_TRUE(view->seek(4));
  // A budget of exactly one record's stored size returns that one record.
  EXPECT_EQ(view->readForward(platform::storedRecordSize("VSS", {textOf(4)}))->back().number, 4u);
  for (std::uint32_t i = 11; i <= 40; ++i) source->report(EventKind::Information, 0, i, {textOf(i)});
  EXPECT_EQ(view->readForward(platform::storedRecordSize("VSS", {textOf(5)}))->back().number, 5u);
  // A smaller log keeps the newest that fit, at new places.
  ASSERT_TRUE(platform::resizeEventLog(file, 4096));
  // A 4096-byte log keeps only some of the 40 records, so the oldest lies between 2 and 39.
  const std::uint32_t oldest = *view->oldestRecord();
  ASSERT_GT(oldest, 1u);
  ASSERT_LT(oldest, 40u);
  auto rest = view->readForward(65536);
  ASSERT_TRUE(rest);
  // The view had read through 5, so it goes on at 6 if 6 survived and otherwise at the oldest.
  EXPECT_EQ(rest->front().number, std::max(6u, oldest));
  EXPECT_EQ(rest->back().number, 40u);
  EXPECT_EQ(view->readForward(65536).error(), err::HandleEof);
  // A larger one keeps them all.
  ASSERT_TRUE(platform::resizeEventLog(file, 1 << 20));
  EXPECT_EQ(*view->oldestRecord(), oldest);
  // Growing keeps every record, so oldest through 40 is 41 - oldest records.
  EXPECT_EQ(*view->recordCount(), 41 - oldest);
  for (std::uint64_t wrong : {std::uint64_t{100}, platform::EventRing::largestMaxSize + 1})
    EXPECT_EQ(platform::resizeEventLog(file, wrong).code, err::InvalidParameter) << wrong;
}

TEST_F(FileEventLogTest, ALogOfLinesAloneIsTakenOverWithItsNumbers) {
  const auto file = dir.path / "eventlog" / "Application.evt";
  // The lines carry no header. Their numbers 7 and 8 are taken as they stand, 0x1f splits a line's
  // strings, and the next report gets 9.
  std::ofstream(file) << "7\t1600000000\t1\t0\t0x2001\tVSS\tPC\tbroken\n"
                      << "8\t1600000001\t2\t0\t0x2002\tVOLSNAP\tPC\tfull\x1fvolume\n";
  auto view = std::move(*log().open("Application"));
  EXPECT_EQ(*view->oldestRecord(), 7u);
  EXPECT_EQ(*view->recordCount(), 2u);
  ASSERT_TRUE(log().registerSource("VSS")->report(EventKind::Error, 0, 3, {"new"}));
  auto records = platform::readEventRecords(file);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].source, "VOLSNAP");
  EXPECT_EQ((*records)[1].strings, (std::vector<std::string>{"full", "volume"}));
  EXPECT_EQ((*records)[2].number, 9u);
  EXPECT_EQ(*platform::eventLogMaxSize(file), platform::EventRing::defaultMaxSize);
}

TEST_F(FileEventLogTest, MissingStoreFailsRegistrationAndOpening) {
  std::filesystem::remove_all(dir.path / "eventlog");
  EXPECT_EQ(log().registerSource("kestrad"), nullptr);
  EXPECT_EQ(log().open("Application").error(), err::FileNotFound);
}

TEST_F(FileEventLogTest, MessageCatalogsLoadFromDrivePaths) {
  // Drive letter C is the drives/C directory under the fake file root.
  std::filesystem::create_directories(dir.path / "drives" / "C" / "Windows");
  std::ofstream(dir.path / "drives" / "C" / "Windows" / "vss.msg")
      << "# catalog\n0x2000 Volume Shadow Copy Service error: %1%nCode %2 (100%%) %3\n";
  auto file = log().loadMessageFile("C:\\Windows\\vss.msg");
  ASSERT_TRUE(file);
  // %1 and %2 take the strings, %n becomes CR LF, and %% becomes one percent sign. %3 has no
  // string and stays as written.
  EXPECT_EQ(file->format(0x2000, {"boom", "7"}), "Volume Shadow Copy Service error: boom\r\nCode 7 (100%) %3");
  EXPECT_EQ(file->format(5, {}), platform::systemMessage(5));  // the system's table
  EXPECT_EQ(file->format(0x12345, {}), std::nullopt);

  // A path with an environment variable, a list of two paths, and a missing file each load
  // nothing.
  for (const std::string value : {"%SystemRoot%\\vss.msg", "C:\\a.msg;C:\\b.msg", "C:\\Windows\\none.msg"})
    EXPECT_EQ(log().loadMessageFile(value), nullptr) << value;
}

}  // namespace
