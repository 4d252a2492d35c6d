#include "net/backup_activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(BackupActivity, CountsOverlappingBackups) {
  BackupActivity& activity = BackupActivity::instance();
  EXPECT_EQ(&activity, &BackupActivity::instance());
  EXPECT_FALSE(activity.isActive());
  activity.begin();
  activity.begin();
  activity.end();
  EXPECT_TRUE(activity.isActive());  // one still exists
  activity.end();
  EXPECT_FALSE(activity.isActive());
}

TEST(BackupActivity, AWaiterWakesOnTheChangeNotAtTheEndOfItsWait) {
  BackupActivity& activity = BackupActivity::instance();
  // Were the change not notified, the waiter would sleep for an hour; it is
  // detached so that such a failure does not hold up the test program.
  auto woken = std::make_shared<std::promise<bool>>();
  std::future<bool> waiter = woken->get_future();
  std::thread([woken] { woken->set_value(BackupActivity::instance().waitForChange(1h)); }).detach();
  int begun = 0;
  // The waiter may not be waiting yet: every begin notifies again.
  while (waiter.wait_for(10ms) != std::future_status::ready && begun < 3000) {
    activity.begin();
    ++begun;
  }
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(0s));
  EXPECT_TRUE(waiter.get());
  while (begun-- > 0) activity.end();
  EXPECT_FALSE(activity.isActive());
}

}  // namespace
