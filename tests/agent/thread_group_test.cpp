/*
 * Checks that ThreadGroup joins the threads that have finished whenever it reaps, keeps counting a
 * thread that still runs, and lets joinAll wait for that last one.
 */
#include "agent/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Reaps until at most `held` threads remain; false when that never happens.
bool reapDownTo(ThreadGroup& group, std::size_t held) {
  // Bounded at 3000 rounds of 10 ms, about 30 seconds, so a group that never shrinks fails the
  // test instead of hanging it.
  for (int i = 0; i < 3000 && group.size() > held; ++i) {
    group.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return group.size() == held;
}

TEST(ThreadGroup, FinishedThreadsAreJoinedWhileARunningOneStays) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ThreadGroup group;
  // This thread spins until released, so one thread must stay in the group after the 50 quick ones
  // have been reaped.
  group.start([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  });
  for (int i = 0; i < 50; ++i) group.start([&] { ++ran; });
  EXPECT_TRUE(reapDownTo(group, 1));
  EXPECT_EQ(50, ran.load());

  release = true;
  group.joinAll();
  EXPECT_EQ(0u, group.size());
  EXPECT_EQ(51, ran.load());
}

}  // namespace
