#include "agent/pending_authentications.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(PendingAuthentications, AFullSetWaitsOnlyItsGraceForAPlace) {
  PendingAuthentications pending(2, 300ms);
  auto first = pending.enter();
  auto second = pending.enter();
  ASSERT_TRUE(first && second);

  // A place given back within the grace goes to the waiting connection.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    first->release();
  });
  auto third = pending.enter();
  giver.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(2u, pending.held());

  // Full for longer than the grace: none, however often it is asked.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(pending.enter());
  EXPECT_FALSE(pending.enter());

  second.reset();
  EXPECT_EQ(1u, pending.held());
  auto fourth = pending.enter();
  EXPECT_TRUE(fourth);
  first->release();  // a second release gives nothing back
  EXPECT_EQ(2u, pending.held());
}

}  // namespace
