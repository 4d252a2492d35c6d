#include "agent/pending_authentications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Crowding = PendingAuthentications::Crowding;

// The steady clock, moved ahead by the test.
class TestClock {
 public:
  PendingAuthentications::Clock clock() {
    return [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead.load()); };
  }
  void advance(std::chrono::milliseconds by) { ahead += by.count(); }

 private:
  std::atomic<std::int64_t> ahead{0};
};

// Connections by name; a name is in `ended` once its place gave way.
class Newcomers {
 public:
  explicit Newcomers(PendingAuthentications& pending) : pending(pending) {}
  PendingAuthentications::Entry enter(const std::string& source, const std::string& name) {
    return pending.enter(source, [this, name] { ended.insert(name); });
  }
  std::set<std::string> ended;

 private:
  PendingAuthentications& pending;
};

TEST(PendingAuthentications, AFullSetWaitsOnlyItsGraceForAPlace) {
  PendingAuthentications pending({2, 2, 300ms, 1h});
  Newcomers c(pending);
  auto first = c.enter("a", "first").place;
  auto second = c.enter("b", "second").place;
  ASSERT_TRUE(first && second);

  // A place given back within the grace goes to the waiting connection.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    first->release();
  });
  auto third = c.enter("c", "third");
  giver.join();
  ASSERT_TRUE(third.place);
  EXPECT_EQ(Crowding::none, third.crowding);
  EXPECT_EQ(2u, pending.held());

  // Full for longer than the grace: none, however often it is asked.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(c.enter("c", "fourth").place);
  EXPECT_EQ(Crowding::allPlaces, c.enter("d", "fourth").crowding);

  second.reset();
  EXPECT_EQ(1u, pending.held());
  auto fourth = c.enter("d", "fourth").place;
  EXPECT_TRUE(fourth);
  first->release();  // a second release gives nothing back
  EXPECT_EQ(2u, pending.held());
  EXPECT_TRUE(c.ended.empty());
}

// One source holds its share at most; the places it may not take stay free
// for the others, and one it gives back is its own again.
TEST(PendingAuthentications, ASourceHoldsOnlyItsShare) {
  PendingAuthentications pending({4, 2, 0ms, 1h});
  Newcomers c(pending);
  auto a1 = c.enter("a", "a1").place;
  auto a2 = c.enter("a", "a2").place;
  const auto a3 = c.enter("a", "a3");
  EXPECT_FALSE(a3.place);
  EXPECT_EQ(Crowding::sourceShare, a3.crowding);
  EXPECT_EQ(2u, pending.held());

  auto b1 = c.enter("b", "b1").place;
  auto b2 = c.enter("b", "b2").place;
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  const auto c1 = c.enter("c", "c1");
  EXPECT_FALSE(c1.place);
  EXPECT_EQ(Crowding::allPlaces, c1.crowding);

  a1.reset();
  EXPECT_FALSE(c.enter("b", "b3").place);  // still b's share
  const auto a4 = c.enter("a", "a4");
  EXPECT_TRUE(a4.place);
  EXPECT_EQ(Crowding::none, a4.crowding);
  EXPECT_TRUE(c.ended.empty());
}

// A newcomer that finds no place takes over the oldest stale one it may
// take: of its own source when that source's share is full, of any source
// when all places are; the place that gave way gives nothing back later.
TEST(PendingAuthentications, AStalePlaceGivesWayToANewcomer) {
  TestClock time;
  PendingAuthentications pending({3, 2, 0ms, 3s}, time.clock());
  Newcomers c(pending);
  auto a1 = c.enter("a", "a1").place;
  time.advance(1s);
  auto a2 = c.enter("a", "a2").place;
  time.advance(1s);
  auto b1 = c.enter("b", "b1").place;
  ASSERT_TRUE(a1 && a2 && b1);

  time.advance(999ms);  // a1 held just under 3 s
  EXPECT_FALSE(c.enter("a", "a3").place);
  EXPECT_FALSE(c.enter("c", "c1").place);
  EXPECT_TRUE(c.ended.empty());

  time.advance(1ms);
  const auto a3 = c.enter("a", "a3");
  ASSERT_TRUE(a3.place);
  EXPECT_EQ(Crowding::sourceShare, a3.crowding);
  EXPECT_EQ((std::set<std::string>{"a1"}), c.ended);
  a1.reset();  // gave way: nothing to give back
  EXPECT_EQ(3u, pending.held());

  time.advance(1s);  // a2 3 s, b1 2 s, a3 1 s
  const auto c1 = c.enter("c", "c1");
  ASSERT_TRUE(c1.place);
  EXPECT_EQ(Crowding::allPlaces, c1.crowding);
  EXPECT_EQ((std::set<std::string>{"a1", "a2"}), c.ended);
}

// A source whose share is full ends none of another source's places,
// however stale; a newcomer from elsewhere may.
TEST(PendingAuthentications, AFullShareTakesOverOnlyItsOwnPlaces) {
  TestClock time;
  PendingAuthentications pending({4, 2, 0ms, 3s}, time.clock());
  Newcomers c(pending);
  auto b1 = c.enter("b", "b1").place;
  time.advance(1s);
  auto a1 = c.enter("a", "a1").place;
  auto a2 = c.enter("a", "a2").place;
  auto c1 = c.enter("c", "c1").place;
  ASSERT_TRUE(b1 && a1 && a2 && c1);
  time.advance(2500ms);  // b1 stale, the others not
  EXPECT_FALSE(c.enter("a", "a3").place);
  EXPECT_TRUE(c.ended.empty());
  EXPECT_TRUE(c.enter("d", "d1").place);
  EXPECT_EQ((std::set<std::string>{"b1"}), c.ended);
}

// Within its grace a newcomer waits for a place to grow stale.
TEST(PendingAuthentications, ANewcomerWaitsWithinItsGraceForAPlaceToGrowStale) {
  PendingAuthentications pending({4, 1, 60s, 100ms});
  Newcomers c(pending);
  auto a1 = c.enter("a", "a1").place;
  const auto a2 = c.enter("a", "a2");
  EXPECT_TRUE(a2.place);
  EXPECT_EQ((std::set<std::string>{"a1"}), c.ended);
}

}  // namespace
