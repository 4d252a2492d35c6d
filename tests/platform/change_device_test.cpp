/*
 * Tests the Linux change device and the directory behind it. Writes reported through
 * platform::recordVolumeWrite, or records appended straight to a KvDeviceDir, queue as
 * ChangeRecords in its journal. A LinuxChangeDevice handle reads them back through control codes
 * for state, pending count, changes and volume names. Each test gets a fresh temporary root, which
 * the KESTRAD_MACHINE variable names while the test runs. Forked children open their own device or
 * directory on that root to show that the queue, the volume table, the arrival wake-up and the
 * exclusive open reach across processes. Kill points armed in children, and a script of faults,
 * bend the journal's changes and the control answers.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "platform/change_device.h"
#include "platform/linux/change_feed.h"
#include "platform/linux/kill_point.h"
#include "platform/linux/kv_device_dir.h"
#include "platform/linux/linux_change_device.h"
#include "tests/platform/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::ChangeRecord;
using platform::ControlHandle;
namespace kv = platform::kv;

// Members are built in declaration order, so root exists before dir and device are made on it. The
// constructor body then exports the root and creates the device directory, and the destructor
// unexports it and deletes the whole tree.
class LinuxChangeDeviceTest : public ::testing::Test {
 protected:
  LinuxChangeDeviceTest() {
    ::setenv("KESTRAD_MACHINE", root.c_str(), 1);
    dir.create();
  }
  ~LinuxChangeDeviceTest() override {
    ::unsetenv("KESTRAD_MACHINE");
    fs::remove_all(root);
  }

  // A failed open is recorded with its error and gives nullptr instead of a handle.
  std::unique_ptr<ControlHandle> open() {
    auto h = device.open(kv::deviceName);
    EXPECT_TRUE(h.ok()) << h.error();
    return h ? std::move(h.value()) : nullptr;
  }
  // Asks GetChanges for at most `room` records by sizing the output to room * ChangeRecord::size
  // bytes, then decodes as many whole records as the returned byte count holds. A failed call
  // decodes none and returns an empty vector.
  static std::vector<ChangeRecord> fetch(ControlHandle& h, std::size_t room) {
    std::vector<std::uint8_t> buf(room * ChangeRecord::size);
    auto got = h.control(kv::GetChanges, nullptr, 0, buf.data(), buf.size());
    EXPECT_TRUE(got.ok()) << got.error();
    std::vector<ChangeRecord> out;
    for (std::size_t i = 0; got && i < *got / ChangeRecord::size; ++i)
      out.push_back(ChangeRecord::decode(&buf[i * ChangeRecord::size]));
    return out;
  }
  // Runs a code that takes no input and answers one 32-bit value. A failure passes its status
  // through; a success must have written exactly 4 bytes.
  static platform::Result<std::uint32_t> u32(ControlHandle& h, std::uint32_t code) {
    std::uint8_t out[4];
    auto got = h.control(code, nullptr, 0, out, sizeof out);
    if (!got) return got.status();
    EXPECT_EQ(*got, 4u);
    return platform::getU32(out);
  }

  // mkdtemp fills in the X's and creates the directory, so each fixture gets a root of its own.
  static fs::path makeRoot() {
    char tmpl[] = "/tmp/kvdev-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  fs::path root = makeRoot();
  platform::KvDeviceDir dir{platform::KvDeviceDir::in(root)};
  platform::LinuxChangeDevice device{root};
};

TEST_F(LinuxChangeDeviceTest, OpenIsExclusiveAcrossHandlesAndProcesses) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(device.open(kv::deviceName).error(), platform::err::SharingViolation);

  const pid_t child = ::fork();
  // The child hands its open's error back as its exit status. _exit runs no destructors, so the
  // child's copy of the fixture does not delete the shared root.
  if (child == 0) _exit(static_cast<int>(platform::LinuxChangeDevice(root).open(kv::deviceName).error()));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(platform::err::SharingViolation));

  first.reset();
  EXPECT_TRUE(device.open(kv::deviceName).ok());
  EXPECT_EQ(device.open("\\\\.\\OtherDevice").error(), platform::err::FileNotFound);
  fs::remove_all(dir.path());
  EXPECT_EQ(device.open(kv::deviceName).error(), platform::err::FileNotFound);
}

// Records are {volume id, first sector, sector count}. A fetch with room for two takes the first
// two and leaves one, and a later append queues behind that one.
TEST_F(LinuxChangeDeviceTest, FetchDeliversQueuedRecordsInOrderAndRemovesThem) {
  dir.append({{1, 10, 20}, {2, 0xFFFFFFFF00ull, 8}, {1, 7, 1}});
  auto h = open();
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 3u);
  EXPECT_EQ(fetch(*h, 2), (std::vector<ChangeRecord>{{1, 10, 20}, {2, 0xFFFFFFFF00ull, 8}}));
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 1u);
  dir.append({{3, 5, 5}});
  EXPECT_EQ(fetch(*h, 10), (std::vector<ChangeRecord>{{1, 7, 1}, {3, 5, 5}}));
  EXPECT_TRUE(fetch(*h, 10).empty());  // an empty queue answers no record
  EXPECT_EQ(dir.queued(), 0u);
}

TEST_F(LinuxChangeDeviceTest, LayerWritesQueueRecordsOnlyWhileTracking) {
  const std::string g = "\\\\?\\Volume{5222a66b-0000}\\";
  platform::recordVolumeWrite(g, 8192, 5000);  // state 0: not recorded
  EXPECT_EQ(dir.queued(), 0u);

  auto h = open();
  std::uint8_t one[4];
  platform::putU32(one, 1);
  // Enable takes a 4-byte value, and 1 turns tracking on.
  ASSERT_TRUE(h->control(kv::Enable, one, 4, nullptr, 0).ok());
  EXPECT_EQ(u32(*h, kv::GetState).value(), 1u);

  platform::recordVolumeWrite(g, 8192, 5000);
  platform::recordVolumeWrite("\\\\?\\Volume{other}", 8192, 4096, 4096);
  platform::recordVolumeWrite(g, 0, 0);  // empty write
  platform::recordVolumeWrite("\\\\?\\Volume{5222a66b-0000}", 511, 2);
  // Bytes become sectors: offset 8192 with 5000 bytes ends at byte 13191 in sector 25, giving {1,
  // 16, 10}. The expected {2, 2, 1} is 8192 and 4096 each divided by the last argument, 4096. 511
  // with 2 bytes touches sectors 0 and 1. The empty write queues nothing, and both spellings of
  // the first name share id 1.
  EXPECT_EQ(fetch(*h, 10), (std::vector<ChangeRecord>{{1, 16, 10}, {2, 2, 1}, {1, 0, 2}}));
  EXPECT_EQ(dir.volumesText(), "1 \\??\\Volume{5222a66b-0000}\n2 \\??\\Volume{other}\n");

  dir.reload();
  EXPECT_EQ(u32(*h, kv::GetState).value(), 0u);
  platform::recordVolumeWrite(g, 0, 512);
  EXPECT_EQ(dir.queued(), 0u);
}

TEST_F(LinuxChangeDeviceTest, WritesWidenTheLastRecordUntilItIsFetchedOrCounted) {
  const std::string a = "\\\\?\\Volume{a}", b = "\\\\?\\Volume{b}";
  dir.setState(1);
  auto h = open();
  platform::recordVolumeWrite(a, 0, 4096);      // sectors 0-7
  platform::recordVolumeWrite(a, 4096, 4096);   // continues it
  platform::recordVolumeWrite(a, 1024, 512);    // inside it
  platform::recordVolumeWrite(a, 20480, 512);   // a gap: a new record
  platform::recordVolumeWrite(a, 19968, 1024);  // overlaps the new one's front
  platform::recordVolumeWrite(b, 20992, 512);   // another volume
  platform::recordVolumeWrite(a, 20992, 512);   // not merged past b's record
  dir.append({{1, 41, 1}});                     // a raw record is never widened
  platform::recordVolumeWrite(a, 20992, 512);
  // The queue is {1,0,16} from the first two writes, {1,39,2} from sector 40 then 39-40, {2,41,1},
  // a fresh {1,41,1} because b's record was last, the raw one, and one more {1,41,1}. Room 3 takes
  // the first three.
  EXPECT_EQ(fetch(*h, 3), (std::vector<ChangeRecord>{{1, 0, 16}, {1, 39, 2}, {2, 41, 1}}));
  platform::recordVolumeWrite(a, 21504, 512);   // still widens the waiting last record
  // Sector 42 widened the last of the three that were left to {1, 41, 2}.
  EXPECT_EQ(fetch(*h, 10), (std::vector<ChangeRecord>{{1, 41, 1}, {1, 41, 1}, {1, 41, 2}}));

  // After a fetch took it, a write starts a new record.
  platform::recordVolumeWrite(a, 22016, 512);
  EXPECT_EQ(fetch(*h, 10), (std::vector<ChangeRecord>{{1, 43, 1}}));
  // A counted record stays as counted: a drain fetches exactly what it saw.
  platform::recordVolumeWrite(a, 0, 512);
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 1u);
  platform::recordVolumeWrite(a, 512, 512);
  EXPECT_EQ(fetch(*h, 1), (std::vector<ChangeRecord>{{1, 0, 1}}));
  EXPECT_EQ(fetch(*h, 1), (std::vector<ChangeRecord>{{1, 1, 1}}));
}

TEST_F(LinuxChangeDeviceTest, RecordsLeftBehindALongFetchedRunKeepTheirOrderAndTheirLastWidens) {
  constexpr std::uint64_t runs = 180000;  // more than the 4 MiB of fetched records kept
  std::vector<ChangeRecord> raw;
  for (std::uint64_t i = 0; i < runs; ++i) raw.push_back({7, i, 1});
  dir.append(raw);
  dir.setState(1);
  const std::string a = "\\\\?\\Volume{a}";
  platform::recordVolumeWrite(a, 0, 512);
  // The write above queued {1, 0, 1} behind the raw records, since the record before it was volume
  // 7's. Taking 175000 leaves 5000 raw records plus that one.
  ASSERT_EQ(dir.fetch(175000)->size(), 175000u);
  platform::recordVolumeWrite(a, 512, 512);  // widens the last record where it now lies
  auto rest = dir.fetch(10000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), runs - 175000 + 1);
  for (std::uint64_t i = 0; i + 1 < rest->size(); ++i)
    ASSERT_EQ((*rest)[i], (ChangeRecord{7, 175000 + i, 1})) << i;
  EXPECT_EQ(rest->back(), (ChangeRecord{1, 0, 2}));
  EXPECT_EQ(dir.queued(), 0u);
}

TEST_F(LinuxChangeDeviceTest, RecordsOfOneProcessReachAnotherAndWakeItsEmptyFetch) {
  dir.setState(1);
  auto h = open();
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  EXPECT_TRUE(fetch(*h, 10).empty());  // nothing arrives: it waits its whole time
  // The empty fetch is required to last at least 50 ms.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));

  // Records of a writer process reach this one's fetch.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child writes sectors 0, 2, 4 and so on, never adjacent, so each write is its own record.
    for (std::uint64_t i = 0; i < 5000; ++i) {
      platform::recordVolumeWrite("\\\\?\\Volume{c}", i * 1024, 512);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _exit(0);
  }
  std::vector<ChangeRecord> got;
  // Fetches one record at a time, up to 100 times, until one arrives; the child is killed after
  // that.
  for (int i = 0; i < 100 && got.empty(); ++i) got = fetch(*h, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(got.size(), 1u);
  // The child's first write registered the volume in the shared table, so this process sees id 1
  // and that name.
  EXPECT_EQ(got[0].volumeId, 1u);
  EXPECT_EQ(dir.volumesText(), "1 \\??\\Volume{c}\n");

  // The wake-up works across processes for any waiter.
  const std::uint32_t seen = dir.arrivals();
  const pid_t writer = ::fork();
  if (writer == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::KvDeviceDir(platform::KvDeviceDir::in(root)).append({{9, 1, 1}});
    _exit(0);
  }
  started = Clock::now();
  EXPECT_TRUE(dir.waitForArrival(seen, std::chrono::seconds(20)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  ::waitpid(writer, nullptr, 0);
  EXPECT_FALSE(dir.waitForArrival(dir.arrivals(), std::chrono::milliseconds(10)));
}

TEST_F(LinuxChangeDeviceTest, ACancelledFetchAnswersAtOnce) {
  using Clock = std::chrono::steady_clock;
  // This device's fetch would wait a full minute, so finishing within ten seconds shows that the
  // cancel ended it.
  platform::LinuxChangeDevice patient{root, std::chrono::minutes(1)};
  dir.setState(1);
  auto opened = patient.open(kv::deviceName);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ControlHandle& h = *opened.value();

  // A fetch waiting on the empty queue, cancelled from another thread.
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.cancelWait();
  });
  EXPECT_TRUE(fetch(h, 10).empty());
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A cancel that comes before the fetch holds for it.
  h.cancelWait();
  start = Clock::now();
  EXPECT_TRUE(fetch(h, 10).empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // It is taken by that fetch: the next one waits for a record again.
  const pid_t writer = ::fork();
  if (writer == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::KvDeviceDir(platform::KvDeviceDir::in(root)).append({{3, 8, 8}});
    _exit(0);
  }
  // The record comes 200 ms after this fetch starts; since the earlier cancel was used up, the
  // fetch waits for it rather than answering empty.
  EXPECT_EQ(fetch(h, 10), (std::vector<ChangeRecord>{{3, 8, 8}}));
  ::waitpid(writer, nullptr, 0);
}

TEST_F(LinuxChangeDeviceTest, ANewDeviceReplacesTheOneOtherProcessesHold) {
  dir.setState(1);
  platform::recordVolumeWrite("\\\\?\\Volume{a}", 0, 512);
  const pid_t child = ::fork();
  if (child == 0) {
    // create() in another process lays down a new device on the same root: state, queue and volume
    // table read as cleared here too, and ids start again at 1.
    platform::KvDeviceDir(platform::KvDeviceDir::in(root)).create();
    _exit(0);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(dir.state(), 0u);
  EXPECT_EQ(dir.queued(), 0u);
  EXPECT_EQ(dir.volumesText(), "");
  dir.setState(1);
  platform::recordVolumeWrite("\\\\?\\Volume{b}", 0, 512);
  EXPECT_EQ(dir.volumesText(), "1 \\??\\Volume{b}\n");
}

TEST_F(LinuxChangeDeviceTest, AProcessThatDiedHoldingTheLockOrAForeignJournalStopNothing) {
  dir.append({{1, 2, 3}});
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit skips the lock's destructor, so the child dies without releasing it.
    platform::KvJournal::Lock hold(*platform::KvJournal::of(dir.path()));
    _exit(0);  // dies holding it
  }
  ::waitpid(child, nullptr, 0);
  auto h = open();
  EXPECT_EQ(fetch(*h, 10), (std::vector<ChangeRecord>{{1, 2, 3}}));

  // A journal of another layout is replaced, as after a driver reload.
  const fs::path other = root / "other";
  fs::create_directories(other);
  // The directory object reads 8192 bytes of 'x' as state 0 and appends to them as to a new
  // journal.
  std::ofstream(other / "journal") << std::string(8192, 'x');
  platform::KvDeviceDir foreign{other};
  EXPECT_EQ(foreign.state(), 0u);
  foreign.append({{4, 5, 6}});
  EXPECT_EQ(foreign.queued(), 1u);
}

// Runs `work` in a child process that dies at the kill point `point`;
// returns the child's wait status.
int dieAt(const char* point, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only the child arms the point. An exception from the work is swallowed, so a child that the
    // point never kills exits with status 0.
    platform::armKillPoint(point);
    try {
      work();
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Only a death by SIGKILL counts; a normal exit or any other signal does not.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// run(7, 0, 3) is {7,0,1}, {7,1,1}, {7,2,1}; it is empty when from >= to.
std::vector<ChangeRecord> run(std::uint32_t volume, std::uint64_t from, std::uint64_t to) {
  std::vector<ChangeRecord> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back({volume, i, 1});
  return out;
}

TEST_F(LinuxChangeDeviceTest, AProcessKilledInsideAChangeOfTheJournalLosesNoRecordOfAnother) {
  struct Case {
    const char* point;
    std::vector<ChangeRecord> before;  // queued by this process
    std::function<void()> dying;       // what the killed process does
    bool dies;
    std::vector<ChangeRecord> after;   // the queue once this process added {3, 30, 3}
  };
  const std::vector<Case> cases = {
      // Its record is fully described in the header, the tail not moved yet.
      {"journal-append", {{1, 10, 1}}, [&] { dir.append({{2, 20, 2}}); }, true,
       {{1, 10, 1}, {2, 20, 2}, {3, 30, 3}}},
      // A fetch of everything, halfway through emptying the queue.
      {"journal-bounds", {{1, 10, 1}, {1, 12, 1}}, [&] { dir.fetch(2); }, true, {{3, 30, 3}}},
      // A fetch whose rest would overlap itself if it moved to the front.
      {"journal-compact", run(7, 0, 400000), [&] { dir.fetch(175000); }, false, {}},
  };
  // Each case starts from a reloaded, empty directory and queues its own records. A child then
  // makes its change and dies at the point, this process adds {3, 30, 3}, and the whole queue is
  // drained and compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    dir.reload();
    dir.append(c.before);
    const int status = dieAt(c.point, c.dying);
    EXPECT_EQ(killed(status), c.dies) << status;
    dir.append({{3, 30, 3}});
    std::vector<ChangeRecord> expected = c.after;
    // An empty `after` marks the compact case, whose 225000 remaining records plus {3, 30, 3} are
    // built here.
    if (expected.empty()) {
      expected = run(7, 175000, 400000);
      expected.push_back({3, 30, 3});
    }
    auto got = dir.fetch(1000000);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == expected) << got->size() << " records";
  }
}

TEST_F(LinuxChangeDeviceTest, AJournalReplacedFromOutsideIsReopenedByTheNextDeviceCallAndByEveryWriter) {
  dir.setState(1);
  const std::string a = "\\\\?\\Volume{a}";
  platform::recordVolumeWrite(a, 0, 512);
  // A writer that mapped the journal too, and writes when told.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    char c;
    // The child blocks on the pipe until the journal has been replaced and tracking turned back
    // on; its write is sector 8.
    if (::read(go[0], &c, 1) == 1) platform::recordVolumeWrite(a, 4096, 512);
    _exit(0);
  }
  // Another tool replaces the journal with a file of another layout.
  const fs::path foreign = root / "foreign";
  std::ofstream(foreign) << std::string(8192, 'x');
  fs::rename(foreign, dir.path() / "journal");

  EXPECT_EQ(dir.state(), 0u);  // a reloaded driver
  EXPECT_EQ(dir.queued(), 0u);
  dir.setState(1);
  ASSERT_EQ(::write(go[1], "w", 1), 1);
  ::waitpid(writer, nullptr, 0);
  platform::recordVolumeWrite(a, 8192, 512);
  auto got = dir.fetch(10);
  ASSERT_TRUE(got);
  // The child's sector 8 and this process's sector 16 are not adjacent, so they stay two records.
  // The record made before the replacement went with the old journal.
  EXPECT_EQ(*got, (std::vector<ChangeRecord>{{1, 8, 1}, {1, 16, 1}}));
  ::close(go[0]);
  ::close(go[1]);
}

// A writer that dies between recording a write and making it: every byte
// that reached the volume is in a record another process fetches.
TEST(KilledWriter, EveryByteThatReachedTheVolumeIsInAQueuedRecord) {
  testing_machine::MachineRoot m;
  m.km({"disk", "add", "0", "--size", "8M"});
  m.km({"disk", "mbr", "0", "7:2048:4096"});
  m.km({"kv", "enable"});
  std::string volume = m.volumePath(0);
  volume.pop_back();
  auto storage = m.storage();
  const fs::path image = m.path / "disks" / "0.img";
  // The partition starts at byte 1048576, and the write covers volume bytes 65536 to 73727, which
  // are sectors 128 to 143.
  constexpr std::uint64_t partition = 2048 * 512, at = 64 * 1024, length = 8192;
  // Reads those bytes straight from the disk image, so the check sees what reached the disk.
  auto bytes = [&] {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(partition + at));
    std::vector<char> out(length);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
  };
  const auto before = bytes();
  const int status = dieAt("machine-write", [&] {
    auto v = storage->openVolume(volume, platform::Access::ReadWrite, platform::Share::ReadWrite, {});
    const std::vector<std::uint8_t> block(length, 0x5A);
    if (v && (*v)->seek(at)) (*v)->write(block.data(), block.size());
  });
  ASSERT_TRUE(killed(status)) << status;

  auto records = platform::KvDeviceDir(platform::KvDeviceDir::in(m.path)).fetch(100);
  ASSERT_TRUE(records);
  const auto after = bytes();
  std::uint64_t unrecorded = 0;
  // Any byte that changed must have its sector, (65536 + i) / 512, inside some fetched record.
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t sector = (at + i) / 512;
    const bool inRecord = std::any_of(records->begin(), records->end(), [&](const ChangeRecord& r) {
      return r.firstSector <= sector && sector < r.firstSector + r.sectorCount;
    });
    unrecorded += after[i] != before[i] && !inRecord;
  }
  EXPECT_EQ(unrecorded, 0u) << "bytes that landed without a record";
  // The record goes first.
  EXPECT_EQ(*records, (std::vector<ChangeRecord>{{1, at / 512, length / 512}}));
}

TEST_F(LinuxChangeDeviceTest, VolumeNamesAreUtf16AndNeedRoomForTheirNul) {
  dir.setState(1);
  platform::recordVolumeWrite("\\\\?\\Volume{ab}\\", 0, 512);
  auto h = open();
  std::uint8_t id[4];
  platform::putU32(id, 1);
  const std::string text = "\\??\\Volume{ab}";
  std::vector<std::uint8_t> out(2 * text.size() + 2, 0xEE);
  EXPECT_EQ(h->control(kv::GetVolumeNames, id, 4, out.data(), out.size() - 1).error(),
            platform::err::InsufficientBuffer);
  auto got = h->control(kv::GetVolumeNames, id, 4, out.data(), out.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, out.size());
  std::string back;
  // Each character is its low byte followed by a zero byte; the loop stops before the final two
  // bytes, which are the NUL.
  for (std::size_t i = 0; i + 2 < out.size(); i += 2) {
    EXPECT_EQ(out[i + 1], 0);
    back.push_back(static_cast<char>(out[i]));
  }
  EXPECT_EQ(back, text);
  EXPECT_EQ(out[out.size() - 2], 0);
  EXPECT_EQ(out[out.size() - 1], 0);

  platform::putU32(id, 9);
  EXPECT_EQ(h->control(kv::GetVolumeNames, id, 4, out.data(), out.size()).error(),
            platform::err::FileNotFound);
  EXPECT_EQ(h->control(0x00221E99, nullptr, 0, out.data(), out.size()).error(),
            platform::err::InvalidFunction);
}

TEST_F(LinuxChangeDeviceTest, FaultsFailCutAndInflateAsScripted) {
  dir.append(std::vector<ChangeRecord>(5, ChangeRecord{1, 0, 8}));
  // GetChanges then fails with 1117. GetPendingCount fails with 31 on the next two calls, and the
  // third answers the true 5.
  dir.addFault({"fetch", "1117"});
  dir.addFault({"count", "31", "2"});
  dir.addFault({"short", "2"});
  auto h = open();
  std::vector<std::uint8_t> buf(10 * ChangeRecord::size);
  EXPECT_EQ(h->control(kv::GetChanges, nullptr, 0, buf.data(), buf.size()).error(), 1117u);
  EXPECT_EQ(u32(*h, kv::GetPendingCount).error(), 31u);
  EXPECT_EQ(u32(*h, kv::GetPendingCount).error(), 31u);
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 5u);

  EXPECT_EQ(fetch(*h, 1).size(), 1u);   // not cut: the short delivery waits
  EXPECT_EQ(fetch(*h, 10).size(), 2u);  // cut to 2
  dir.addFault({"surplus", "7"});
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 9u);  // 2 queued + 7
  // Surplus only inflates the count: 2 of the 5 records remain after fetches of 1 and 2, and only
  // those 2 are fetched.
  EXPECT_EQ(fetch(*h, 9).size(), 2u);
  dir.clearFaults();
  EXPECT_EQ(u32(*h, kv::GetPendingCount).value(), 0u);
  EXPECT_THROW(dir.addFault({"state", "1"}), std::invalid_argument);
}

}  // namespace
