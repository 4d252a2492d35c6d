/*
 * Checks waitAny over events sharing a WaitGroup, and MonitorThread's joinFor. The wait returns
 * the lowest index among set events, consumes only auto-reset ones, and refuses an empty list or
 * an event outside the group. joinFor times out on a running thread and succeeds again once it has
 * joined.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using std::chrono::milliseconds;

TEST(WaitAny, LowestSignalledIndexWinsAndOnlyAutoResetEventsAreConsumed) {
  auto group = std::make_shared<platform::WaitGroup>();
  // The first constructor argument chooses manual reset: stop is auto reset, while drain and
  // monitor are manual, as the checks below show.
  platform::Event stop(false, group), drain(true, group), monitor(true, group);
  const std::vector<platform::Event*> all{&stop, &drain, &monitor};

  monitor.set();
  drain.set();
  // With drain (1) and monitor (2) both set, the lowest index, 1, wins.
  EXPECT_EQ(platform::waitAny(all, milliseconds(0)).value(), 1u);
  EXPECT_TRUE(drain.isSet());  // manual reset: still set
  stop.set();
  EXPECT_EQ(platform::waitAny(all, std::nullopt).value(), 0u);
  EXPECT_FALSE(stop.isSet());  // auto reset: consumed by the wait
  drain.reset();
  EXPECT_EQ(platform::waitAny(all, milliseconds(0)).value(), 2u);
  monitor.reset();
  EXPECT_EQ(platform::waitAny(all, milliseconds(1)).error(), platform::err::WaitTimeout);

  platform::Event stranger(true);
  // stranger belongs to no group, so a list mixing it with grouped events is refused.
  EXPECT_EQ(platform::waitAny({&stop, &stranger}, milliseconds(0)).error(),
            platform::err::InvalidParameter);
  EXPECT_EQ(platform::waitAny({}, milliseconds(0)).error(), platform::err::InvalidParameter);
}

TEST(WaitAny, WakesWhenAnotherThreadSetsAnEvent) {
  platform::Event done(true);
  // The waiter may start before or after set; either way it must return index 0.
  auto waiter = std::async(std::launch::async, [&] { return platform::waitAny({&done}, std::nullopt); });
  done.set();
  EXPECT_EQ(waiter.get().value(), 0u);
}

TEST(MonitorThread, JoinForGivesUpOnARunningThreadAndCanWaitAgain) {
  std::promise<void> release;
  auto released = release.get_future().share();
  platform::MonitorThread a([released] { released.wait(); });
  platform::MonitorThread b([] {});
  EXPECT_NE(a.id(), b.id());
  // The thread is blocked on the future, so a 10 ms join gives up.
  EXPECT_FALSE(a.joinFor(milliseconds(10)));
  release.set_value();
  EXPECT_TRUE(a.joinFor(std::chrono::hours(1)));
  EXPECT_TRUE(a.joinFor(milliseconds(0)));  // already joined
  EXPECT_TRUE(b.joinFor(std::chrono::hours(1)));

  std::atomic<bool> ran{false};
  platform::MonitorThread throwing([&] {
    ran = true;
    throw std::runtime_error("x");
  });
  EXPECT_TRUE(throwing.joinFor(std::chrono::hours(1)));  // the process survives
  EXPECT_TRUE(ran);
}

}  // namespace
