/*
 * Drives FilterInterface against a fake process, storage and change device installed as the
 * platform. The pattern is Open, StartMonitor and WaitForDrain, then ResumeMonitor and
 * WaitForDrain around each query. Change keys, copies and takes answer only inside the drained
 * window this opens. Records pushed into the fake device give a driver volume id, a first sector
 * and a sector count. The tests check how records become cluster ranges per volume, how generation
 * keys guard TakeChanges, how drains retry failing counts and fetches up to
 * ChangeMonitor::drainAttempts, and how StopMonitor bounds its wait for a hung thread.
 */
#include "volume/filter_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_change_device.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "tests/volume/log_capture.h"

using platform::ChangeRecord;
using platform::fake::FakeChangeDevice;
using Ranges = std::map<std::uint64_t, std::uint64_t>;
using Op = FakeChangeDevice::Op;

// Reads the monitor's drain-request, drained and monitor events and whether monitorThread is set,
// none of which the public methods expose.
struct FilterInterfaceProbe {
  static bool drainRequested(FilterInterface& f) { return f.monitor_->drainRequestEvent.isSet(); }
  static bool drained(FilterInterface& f) { return f.monitor_->drainedEvent.isSet(); }
  static bool monitoring(FilterInterface& f) { return f.monitor_->monitorEvent.isSet(); }
  static bool threadAlive(FilterInterface& f) { return f.monitorThread != nullptr; }
};

namespace {

const std::wstring volA = L"\\\\?\\Volume{a}\\";
const std::wstring volB = L"\\\\?\\Volume{b}\\";

class FilterInterfaceTest : public ::testing::Test {
 protected:
  FilterInterfaceTest() {
    // Driver volume id 7 is reported under the name that becomes volA.
    device->setNames(7, "\\??\\Volume{a}");
    for (const char* name : {"a", "b", "c"}) addVolume(name);
    process->ticks = 1000;  // every key is drawn in the same tick
    auto p = std::make_unique<platform::Platform>();
    p->process = process;
    p->storage = storage;
    p->changeDevice = device;
    platform::install(std::move(p));
  }
  // Leaves a fresh default platform, so later tests do not see this fixture's fakes.
  ~FilterInterfaceTest() override { platform::install(std::make_unique<platform::Platform>()); }

  // An NTFS volume "\\?\Volume{<guid>}\".
  void addVolume(const std::string& guid, std::uint32_t bytesPerCluster = 4096) {
    platform::fake::FakeVolume v;
    v.guidPath = "\\\\?\\Volume{" + guid + "}\\";
    v.ntfs = platform::NtfsGeometry{1000, 512, bytesPerCluster};
    storage->addVolume(v);
  }
  // An open interface whose monitor thread runs and is drained.
  std::unique_ptr<FilterInterface> started() {
    auto f = std::make_unique<FilterInterface>();
    EXPECT_TRUE(f->Open());
    f->StartMonitor();
    f->WaitForDrain();
    return f;
  }
  // Brings the change sets up to date and runs `body` in the drained window.
  template <class F>
  void drained(FilterInterface& f, F body) {
    f.ResumeMonitor();
    f.WaitForDrain();
    body();
  }
  // The list restarts at every Count request, leaving only the fetch sizes sent after the last
  // count.
  std::vector<std::uint32_t> fetchesSinceLastCount() {
    std::vector<std::uint32_t> out;
    for (const auto& r : device->requests()) {
      if (r.op == Op::Count) out.clear();
      if (r.op == Op::Fetch) out.push_back(r.value);
    }
    return out;
  }

  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();
  std::shared_ptr<platform::fake::FakeStorage> storage =
      std::make_shared<platform::fake::FakeStorage>();
  std::shared_ptr<FakeChangeDevice> device = std::make_shared<FakeChangeDevice>();
};

TEST_F(FilterInterfaceTest, OpenFailsWithTheDeviceErrorAndIsExclusive) {
  testutil::LogCapture log;
  device->setOpenError(platform::err::FileNotFound);
  FilterInterface missing;
  EXPECT_FALSE(missing.Open());
  ASSERT_EQ(log.at(winutil::ERROR).size(), 1u);
  EXPECT_EQ(log.at(winutil::ERROR)[0],
            "Failed to open control device.  Have you rebooted since the agent was installed? "
            "Error: 2");

  device->setOpenError(0);
  FilterInterface first, second;
  EXPECT_TRUE(first.Open());
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(log.at(winutil::ERROR).back(),
            "Failed to open control device.  Have you rebooted since the agent was installed? "
            "Error: 32");
}

TEST_F(FilterInterfaceTest, RecordsOfATrackedVolumeBecomeClusterRanges) {
  struct Case {
    std::uint32_t bytesPerCluster;
    std::vector<ChangeRecord> records;
    Ranges clusters;
  };
  // With 512-byte sectors and 4096-byte clusters, 8 sectors make one cluster. Record {7,10,20}
  // covers sectors 10-29, which are clusters 1-3, giving {1,3}. With 2048-byte clusters the same
  // sectors are clusters 2-7. In the last case, clusters 0 and 1 merge and cluster 3 stays apart.
  const std::vector<Case> cases = {
      {4096, {{7, 10, 20}}, {{1, 3}}},
      {4096, {{7, 16, 8}}, {{2, 1}}},
      {4096, {{7, 16, 0}, {7, 40, 1}}, {{5, 1}}},  // a record of no sectors adds nothing
      {2048, {{7, 10, 20}}, {{2, 6}}},
      {512, {{7, 10, 20}}, {{10, 20}}},
      {4096, {{7, 0, 8}, {7, 8, 8}, {7, 24, 8}}, {{0, 2}, {3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clusters.begin()->first);
    // Each case needs its own cluster size, so storage and device are rebuilt and a new platform
    // is installed before the interface opens.
    storage = std::make_shared<platform::fake::FakeStorage>();
    platform::fake::FakeVolume v;
    v.guidPath = "\\\\?\\Volume{a}\\";
    v.ntfs = platform::NtfsGeometry{1000, 512, c.bytesPerCluster};
    storage->addVolume(v);
    device = std::make_shared<FakeChangeDevice>();
    device->setNames(7, "\\??\\Volume{a}");
    auto p = std::make_unique<platform::Platform>();
    p->process = process;
    p->storage = storage;
    p->changeDevice = device;
    platform::install(std::move(p));

    auto f = started();
    f->StartChangeTracking(volA);
    device->push(c.records);
    JournalKey::Bytes key{};
    drained(*f, [&] { ASSERT_TRUE(f->GetChangesKey(volA, key)); });
    auto taken = f->TakeChanges(volA, key);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ranges(), c.clusters);
    f->StopMonitor();
  }
}

TEST_F(FilterInterfaceTest, UntrackedVolumeGetsAChangeSetButNoRanges) {
  auto f = started();
  // This record arrives before tracking starts, so it is not part of the set taken below.
  device->push({{7, 0, 64}});
  drained(*f, [&] {
    JournalKey::Bytes key{};
    EXPECT_FALSE(f->GetChangesKey(volA, key));  // not tracked yet
    f->StartChangeTracking(volA);
    ASSERT_TRUE(f->GetChangesKey(volA, key));
    auto taken = f->TakeChanges(volA, key);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->empty());
  });
}

TEST_F(FilterInterfaceTest, DriverNamesAreRegisteredAsGuidPathsWithABackslash) {
  const std::string longName = "\\??\\Volume{" + std::string(600, 'x') + "}";
  // Id 7 carries two names, so tracking volB also covers writes reported for volA.
  device->setNames(7, "\\??\\Volume{a};;\\??\\Volume{b}");
  device->setNames(8, longName);  // needs more than the first 1,024 bytes
  addVolume(std::string(600, 'x'));
  auto f = started();
  device->push({{7, 0, 8}, {8, 0, 8}});
  drained(*f, [&] {
    f->StartChangeTracking(volB);  // tracks every name of the volume
    f->StartChangeTracking(L"\\\\?\\Volume{" + std::wstring(600, L'x') + L"}");
  });
  // Only these records come after tracking began; sectors 8-15 are cluster 1.
  device->push({{7, 8, 8}, {8, 8, 8}});
  drained(*f, [&] {
    JournalKey::Bytes a{}, b{}, big{};
    ASSERT_TRUE(f->GetChangesKey(volA, a));
    ASSERT_TRUE(f->GetChangesKey(volB, b));
    EXPECT_EQ(a, b);  // one change set under both names
    EXPECT_EQ(f->CopyChanges(volB)->ranges(), (Ranges{{1, 1}}));
    ASSERT_TRUE(f->GetChangesKey(L"\\\\?\\Volume{" + std::wstring(600, L'x') + L"}\\", big));
    EXPECT_FALSE(f->GetChangesKey(L"\\\\?\\Volume{a}", a));  // names carry the backslash
  });
}

TEST_F(FilterInterfaceTest, TakeChangesHandsOutAGenerationOnceAndOnlyForItsKey) {
  auto f = started();
  f->StartChangeTracking(volA);
  // Sectors 80-87 are cluster 10 at 4096-byte clusters.
  device->push({{7, 80, 8}});
  JournalKey::Bytes first{}, second{}, third{};
  drained(*f, [&] {
    ASSERT_TRUE(f->GetChangesKey(volA, first));
    auto taken = f->TakeChanges(volA, first);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ranges(), (Ranges{{10, 1}}));
    EXPECT_FALSE(f->TakeChanges(volA, first));  // the old key no longer matches

    // Same tick, yet every new generation has a key of its own.
    ASSERT_TRUE(f->GetChangesKey(volA, second));
    EXPECT_NE(second, first);
  });
  device->push({{7, 160, 8}});
  drained(*f, [&] {
    auto wrong = first;
    EXPECT_FALSE(f->TakeChanges(volA, wrong));  // discards what was collected
    ASSERT_TRUE(f->GetChangesKey(volA, third));
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    auto empty = f->TakeChanges(volA, third);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  });
}

TEST_F(FilterInterfaceTest, AClusterSizeThatCannotBeReadIsAskedForAgainBeforeSectorsBecomeClusters) {
  const std::wstring volD = L"\\\\?\\Volume{d}\\";
  // With 512-byte clusters one sector is one cluster, so sector 104 becomes cluster 104 once the
  // geometry can be read.
  addVolume("d", 512);
  device->setNames(9, "\\??\\Volume{d}");
  // Held by a restore: the set's construction, the record and the first
  // copy find no geometry.
  storage->fail("\\\\?\\Volume{d}", "ntfsGeometry", platform::err::SharingViolation, 3);
  auto f = started();
  f->StartChangeTracking(volD);
  device->push({{9, 104, 1}});
  JournalKey::Bytes key{};
  drained(*f, [&] {
    ASSERT_TRUE(f->GetChangesKey(volD, key));
    EXPECT_FALSE(f->CopyChanges(volD));  // sectors cannot be named as clusters yet
    // The three failures are used up by now, so the take reads the geometry and converts the
    // sector.
    auto taken = f->TakeChanges(volD, key);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ranges(), (Ranges{{104, 1}}));
  });
}

TEST_F(FilterInterfaceTest, EveryTakeOfATrackedVolumeStartsAKeyedGeneration) {
  auto f = started();
  JournalKey::Bytes none{}, first{}, later{};
  // The driver has reported no write on the volume yet.
  drained(*f, [&] {
    EXPECT_FALSE(f->TakeChanges(volA, none));
    f->StartChangeTracking(volA);
    ASSERT_TRUE(f->GetChangesKey(volA, first));
    EXPECT_NE(first, none);
  });
  device->push({{7, 80, 8}});  // its change set carries the generation on
  drained(*f, [&] {
    ASSERT_TRUE(f->GetChangesKey(volA, later));
    EXPECT_EQ(later, first);
    auto taken = f->TakeChanges(volA, first);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ranges(), (Ranges{{10, 1}}));
  });

  // After a driver reload the volume has neither change set nor flag.
  device->setState(0);
  drained(*f, [&] {
    EXPECT_FALSE(f->GetChangesKey(volA, later));
    EXPECT_FALSE(f->TakeChanges(volA, first));
    f->StartChangeTracking(volA);
    ASSERT_TRUE(f->GetChangesKey(volA, later));
    EXPECT_NE(later, first);
  });
  device->push({{7, 160, 8}});
  // Sectors 160-167 are cluster 20.
  drained(*f, [&] { EXPECT_EQ(f->TakeChanges(volA, later)->ranges(), (Ranges{{20, 1}})); });
}

TEST_F(FilterInterfaceTest, ATrackedVolumeWithNoWriteReportedHasAnEmptyChangeSetNotALostOne) {
  auto f = started();
  JournalKey::Bytes none{}, key{}, next{};
  drained(*f, [&] {
    EXPECT_FALSE(f->TakeChanges(volA, none));
    EXPECT_FALSE(f->CopyChanges(volA));  // not tracked yet
    f->StartChangeTracking(volA);
    ASSERT_TRUE(f->GetChangesKey(volA, key));
  });
  // The next backup's take and the copy after its snapshot.
  drained(*f, [&] {
    auto taken = f->TakeChanges(volA, key);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->ranges().empty());
    ASSERT_TRUE(f->GetChangesKey(volA, next));
    EXPECT_NE(next, key);
  });
  drained(*f, [&] {
    auto since = f->CopyChanges(volA);
    ASSERT_TRUE(since);
    EXPECT_TRUE(since->ranges().empty());
    EXPECT_FALSE(f->CopyChanges(volB));  // untracked: no change set at all
  });
  device->setState(0);
  drained(*f, [&] { EXPECT_FALSE(f->CopyChanges(volA)); });  // the driver forgot it
}

TEST_F(FilterInterfaceTest, QueriesOutsideADrainedWindowAnswerNothing) {
  auto f = started();
  f->StartChangeTracking(volA);
  device->push({{7, 0, 8}});
  JournalKey::Bytes key{};
  drained(*f, [&] { ASSERT_TRUE(f->GetChangesKey(volA, key)); });
  // Once resumed the window is closed: all three queries fail and nothing is consumed.
  f->ResumeMonitor();
  EXPECT_FALSE(f->GetChangesKey(volA, key));
  EXPECT_FALSE(f->CopyChanges(volA));
  EXPECT_FALSE(f->TakeChanges(volA, key));
  f->WaitForDrain();
  EXPECT_TRUE(f->TakeChanges(volA, key));  // nothing was taken above
}

TEST_F(FilterInterfaceTest, DrainWithNothingWaitingFetchesNothing) {
  auto f = started();
  f->ResumeMonitor();
  f->WaitForDrain();
  // No records are waiting, so no fetch follows the drain's count.
  EXPECT_TRUE(fetchesSinceLastCount().empty());
}

TEST_F(FilterInterfaceTest, DrainFetchesWhatWasWaitingAndTheRestOfAShortDelivery) {
  auto f = started();
  std::atomic<bool> once{false};
  // On the first count only, 2500 records are queued and the next delivery is cut to 1000. The
  // drain asks for 2500, receives 1000, then asks for the remaining 1500.
  device->onRequest(Op::Count, [&] {
    if (once.exchange(true)) return;
    device->push(std::vector<ChangeRecord>(2500, ChangeRecord{7, 0, 8}));
    device->scriptDeliveries({1000});
  });
  f->ResumeMonitor();
  f->WaitForDrain();
  EXPECT_EQ(fetchesSinceLastCount(), (std::vector<std::uint32_t>{2500, 1500}));
  EXPECT_EQ(device->queued(), 0u);
}

TEST_F(FilterInterfaceTest, DrainEndsWhenTheDriverCountsMoreThanItDelivers) {
  auto f = started();
  device->onRequest(Op::Count, [&] {
    device->onRequest(Op::Count, nullptr);
    device->push(std::vector<ChangeRecord>(3, ChangeRecord{7, 0, 8}));
    // The count now reports 13 while only 3 can be delivered. The drain asks for 13, gets 3, asks
    // for the other 10 and stops, and still counts as complete.
    device->setCountSurplus(10);
  });
  f->ResumeMonitor();
  f->WaitForDrain();
  EXPECT_EQ(fetchesSinceLastCount(), (std::vector<std::uint32_t>{13, 10}));
  EXPECT_TRUE(f->DrainComplete());

  // A count that cannot be read drains nothing, once the tries are used up.
  device->fail(Op::Count, platform::err::InvalidFunction, ChangeMonitor::drainAttempts);
  device->clearRequests();
  f->ResumeMonitor();
  f->WaitForDrain();
  EXPECT_FALSE(f->DrainComplete());
  int counts = 0;
  for (const auto& r : device->requests()) counts += r.op == Op::Count;
  EXPECT_EQ(counts, ChangeMonitor::drainAttempts);
}

TEST_F(FilterInterfaceTest, StateZeroForgetsEveryChangeSetAndTrackedFlag) {
  auto f = started();
  f->StartChangeTracking(volA);
  device->push({{7, 0, 8}});
  JournalKey::Bytes key{};
  drained(*f, [&] { ASSERT_TRUE(f->GetChangesKey(volA, key)); });

  device->setState(0);
  device->onRequest(Op::Enable, [&] { device->push({{7, 8, 8}}); });  // discarded
  drained(*f, [&] { EXPECT_FALSE(f->GetChangesKey(volA, key)); });
  EXPECT_EQ(device->state(), 1u);  // re-enabled
  EXPECT_EQ(device->queued(), 0u);

  device->onRequest(Op::Enable, nullptr);
  device->push({{7, 16, 8}});  // a change set again, but the flag was cleared
  drained(*f, [&] {
    EXPECT_FALSE(f->GetChangesKey(volA, key));
    f->StartChangeTracking(volA);
    ASSERT_TRUE(f->GetChangesKey(volA, key));
    EXPECT_TRUE(f->TakeChanges(volA, key)->empty());
  });
}

TEST_F(FilterInterfaceTest, FailedFetchesOfADrainAreSentAgainUntilTheWaitingRecordsAreIn) {
  struct Case {
    int failures;
    bool taken;  // by the drain that met the failures
  };
  // A fetch that fails fewer than drainAttempts times is retried within the same drain. With
  // drainAttempts failures that drain ends incomplete and the record stays queued.
  for (const Case c : {Case{1, true}, Case{ChangeMonitor::drainAttempts - 1, true},
                       Case{ChangeMonitor::drainAttempts, false}}) {
    SCOPED_TRACE(c.failures);
    auto f = started();
    f->StartChangeTracking(volA);
    device->onRequest(Op::Count, [&] {
      device->onRequest(Op::Count, nullptr);
      device->push({{7, 0, 8}});
      device->fail(Op::Fetch, platform::err::IoDevice, c.failures);
    });
    JournalKey::Bytes key{};
    drained(*f, [&] {
      EXPECT_EQ(f->DrainComplete(), c.taken);
      EXPECT_EQ(f->GetChangesKey(volA, key), c.taken);
    });
    // The record stays with the driver until a later pass takes it.
    drained(*f, [&] {
      EXPECT_TRUE(f->DrainComplete());
      ASSERT_TRUE(f->GetChangesKey(volA, key));
      EXPECT_EQ(f->CopyChanges(volA)->ranges(), (Ranges{{0, 1}}));
    });
    f->StopMonitor();
  }
}

TEST_F(FilterInterfaceTest, APassThatThrowsEndsItsDrainAndMonitoringGoesOn) {
  testutil::LogCapture log;
  auto f = started();
  f->StartChangeTracking(volA);
  device->onRequest(Op::Count, [&] {
    device->onRequest(Op::Count, nullptr);
    device->push({{7, 0, 8}});
    device->onRequest(Op::Fetch, [&] {
      device->onRequest(Op::Fetch, nullptr);
      // Thrown from inside a fetch, this ends the pass. The message is logged and the next drain
      // fetches the record.
      throw std::runtime_error("driver answer out of bounds");
    });
  });
  JournalKey::Bytes key{};
  drained(*f, [&] { EXPECT_FALSE(f->DrainComplete()); });
  EXPECT_EQ(log.at(winutil::ERROR),
            (std::vector<std::string>{"Change monitor pass failed: driver answer out of bounds"}));
  drained(*f, [&] {
    EXPECT_TRUE(f->DrainComplete());
    ASSERT_TRUE(f->GetChangesKey(volA, key));
    EXPECT_EQ(f->CopyChanges(volA)->ranges(), (Ranges{{0, 1}}));
  });
}

TEST_F(FilterInterfaceTest, StopMonitorReturnsWithinItsLimitWhenTheThreadHangs) {
  auto f = started();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  // Blocks the first fetch until release is set, which holds the monitor thread inside a pass.
  device->onRequest(Op::Fetch, [&, released] {
    if (once.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  f->ResumeMonitor();
  entered.get_future().wait();
  f->setStopLimit(std::chrono::milliseconds(20));
  // Returns after the 20 ms limit although the thread is still blocked, so monitorThread stays
  // set.
  f->StopMonitor();
  EXPECT_TRUE(FilterInterfaceProbe::threadAlive(*f));

  release.set_value();
  f->setStopLimit(std::chrono::hours(1));
  // Now the thread can finish, so this stop joins it and clears monitorThread.
  f->StopMonitor();
  EXPECT_FALSE(FilterInterfaceProbe::threadAlive(*f));
}

TEST_F(FilterInterfaceTest, AStopThatTimedOutIsNotWaitedForAgainAndTheThreadOutlivesTheObject) {
  auto f = started();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The hook owns its flag and future instead of referring to locals, because the thread may still
  // call it after f is gone.
  device->onRequest(Op::Fetch, [&entered, once, released] {
    if (once->exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  f->ResumeMonitor();
  entered.get_future().wait();
  f->setStopLimit(std::chrono::milliseconds(20));
  f->StopMonitor();
  f->setStopLimit(std::chrono::hours(1));
  f.reset();  // at once: the stop has timed out already
  release.set_value();
  // The thread ends its pass on what it shares with the object and closes
  // the device as it ends.
  bool reopened = false;
  // Polls for up to about ten seconds until the device can be opened again, which happens once the
  // thread has closed it.
  for (int i = 0; i < 1000 && !reopened; ++i) {
    reopened = device->open(platform::kv::deviceName).ok();
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened);
}

TEST_F(FilterInterfaceTest, WaitForDrainWithoutAMonitorThreadReturnsWithNoChanges) {
  {
    FilterInterface neverStarted;
    ASSERT_TRUE(neverStarted.Open());
    // No monitor thread exists, so this returns without a drain.
    neverStarted.WaitForDrain();
    EXPECT_FALSE(neverStarted.DrainComplete());
  }
  auto f = started();
  f->StartChangeTracking(volA);
  device->push({{7, 0, 8}});
  f->ResumeMonitor();
  f->StopMonitor();
  // Returns after the stop with no drain done, so no key is given below.
  f->WaitForDrain();
  JournalKey::Bytes key{};
  EXPECT_FALSE(f->DrainComplete());
  EXPECT_FALSE(f->GetChangesKey(volA, key));
}

TEST_F(FilterInterfaceTest, WaitForDrainAndResumeMonitorInTheWrongStateChangeNothing) {
  {
    FilterInterface idle;
    ASSERT_TRUE(idle.Open());
    idle.ResumeMonitor();  // not drained
    EXPECT_FALSE(FilterInterfaceProbe::monitoring(idle));
    EXPECT_FALSE(FilterInterfaceProbe::drainRequested(idle));
  }

  auto f = started();
  device->clearRequests();
  f->WaitForDrain();  // already drained: no new drain
  EXPECT_TRUE(device->requests().empty());
  EXPECT_TRUE(FilterInterfaceProbe::drained(*f));
  EXPECT_FALSE(FilterInterfaceProbe::drainRequested(*f));
}

}  // namespace

TEST_F(FilterInterfaceTest, ADrainOrAStopEndsTheWaitOfTheMonitorsFetch) {
  using Clock = std::chrono::steady_clock;
  // A fetch on an empty queue now waits up to a minute, longer than either bound checked below.
  // Both the drain and the stop must therefore end that wait early.
  device->setEmptyWait(std::chrono::minutes(1));
  std::atomic<int> fetches{0};
  device->onRequest(Op::Fetch, [&] { ++fetches; });
  auto f = started();
  // Until the monitor's next fetch has begun waiting on the empty queue.
  auto inFetch = [&] {
    const int before = fetches;
    f->ResumeMonitor();
    for (int i = 0; i < 10000 && fetches == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(fetches, before);
  };

  inFetch();
  auto start = Clock::now();
  f->WaitForDrain();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(f->DrainComplete());

  inFetch();
  start = Clock::now();
  f->StopMonitor();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(FilterInterfaceProbe::threadAlive(*f));
}
