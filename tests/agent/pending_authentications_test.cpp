#include "agent/pending_authentications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string displacedSource(const PendingAuthentications::Entry& entry) {
  return entry.displaced ? entry.displaced->source : "none";
}

// Connections by name, from the source its first letter names; a name is
// in `ended` once its place gave way.
class Newcomers {
 public:
  explicit Newcomers(PendingAuthentications& pending) : pending(pending) {}
  // Each source in `sources` proves a server's key once.
  void prove(const std::string& sources) {
    for (const char source : sources) pending.enter(std::string(1, source), [] {}).place->proven();
  }
  PendingAuthentications::Entry enter(const std::string& name) {
    return pending.enter(name.substr(0, 1), [this, name] { ended.push_back(name); });
  }
  // Enters each in turn; every one must find a free place.
  void fill(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      auto entry = enter(name);
      ASSERT_FALSE(entry.displaced) << name;
      places[name] = std::move(entry.place);
    }
  }
  std::vector<std::string> ended;
  std::map<std::string, std::unique_ptr<PendingAuthentications::Place>> places;

 private:
  PendingAuthentications& pending;
};

// While a place is free anyone takes it, whatever its source holds already.
TEST(PendingAuthentications, AFreePlaceGoesToAnyNewcomer) {
  PendingAuthentications pending({3});
  Newcomers c(pending);
  c.fill({"a1", "a2", "a3"});
  EXPECT_EQ(3u, pending.held());
  c.places["a2"].reset();
  EXPECT_EQ(2u, pending.held());
  c.fill({"a4"});
  EXPECT_TRUE(c.ended.empty());
}

// With every place of its pool taken, which connection gives way to the
// newcomer. Both pools are full: each holds as many places as the holders
// that took places in it.
TEST(PendingAuthentications, ANewcomerTakesThePlaceOfTheOldestOfTheSourceHoldingTheMostInItsPool) {
  const struct {
    std::vector<std::string> holders;  // oldest first
    std::string newcomer;
    std::string givesWay;
    std::string proven = "";  // the sources that have proved a server's key
  } cases[] = {
      {{"s1", "a1", "b1", "a2", "a3"}, "c1", "a1"},  // the source with the most, not the oldest place
      {{"s1", "b1", "a1", "a2", "b2"}, "c1", "b1"},  // equal counts: the oldest of them
      {{"a1", "b1", "b2", "b3"}, "a2", "b1"},        // its own source would still hold fewer
      {{"b1", "a1", "a2", "b2"}, "a3", "a1"},        // its own would hold more: its own oldest
      {{"b1", "a1", "b2", "a2", "a3"}, "b3", "b1"},  // its own would hold as many
      {{"s1", "a1", "b1", "c1"}, "a2", "a1"},        // a source holding one keeps it
      {{"s1", "a1", "b1", "c1"}, "d1", "s1"},        // a new source, all holding one: the oldest
      {{"a1", "a2", "a3"}, "a4", "a1"},              // one source: its oldest
      // The places of one pool are out of reach of the other's newcomers.
      {{"s1", "s2", "s3", "a1"}, "a2", "a1", "s"},
      {{"a1", "s1", "s2", "s3", "b1", "b2"}, "c1", "b1", "s"},
      {{"s1", "a1", "t1", "t2", "t3"}, "b1", "a1", "st"},
      {{"a1", "a2", "s1", "s2", "s3"}, "s4", "s1", "s"},
      {{"s1", "t1", "a1", "s2", "a2", "s3"}, "t2", "s1", "st"},
      {{"a1", "s1", "t1", "t2", "s2"}, "u1", "a1", "st"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.newcomer + " proven " + t.proven);
    const auto isProven = [&](const std::string& name) { return t.proven.find(name[0]) != std::string::npos; };
    const auto proven = static_cast<std::size_t>(std::count_if(t.holders.begin(), t.holders.end(), isProven));
    PendingAuthentications pending({t.holders.size() - proven, proven});
    Newcomers c(pending);
    c.prove(t.proven);
    c.fill(t.holders);
    const auto entry = c.enter(t.newcomer);
    ASSERT_TRUE(entry.place);
    EXPECT_EQ(t.givesWay.substr(0, 1), displacedSource(entry));
    EXPECT_EQ(std::vector<std::string>{t.givesWay}, c.ended);
    EXPECT_EQ(t.holders.size(), pending.held());
  }
}

// A pool with a free place takes its newcomer however full the other is.
TEST(PendingAuthentications, APoolWithAFreePlaceTakesItsNewcomerWhateverTheOtherHolds) {
  PendingAuthentications pending({2, 3});
  Newcomers c(pending);
  c.prove("s");
  c.fill({"a1", "b1", "s1", "s2"});
  c.fill({"s3"});
  EXPECT_EQ("a", displacedSource(c.enter("c1")));
  c.places["s1"].reset();
  c.fill({"s4"});
  EXPECT_EQ(std::vector<std::string>{"a1"}, c.ended);
  EXPECT_EQ(4u, pending.held());
}

// A pool is crowded while as many of its connections that gave way as its
// limit have not given their places back (their threads are still ending).
TEST(PendingAuthentications, APoolIsCrowdedWhileTooManyThatGaveWayAreStillEnding) {
  PendingAuthentications::Limits limits;
  limits.capacity = 2;
  limits.ending = 2;
  PendingAuthentications pending(limits);
  Newcomers c(pending);
  c.fill({"a1", "a2"});
  c.places["a3"] = c.enter("a3").place;
  EXPECT_FALSE(pending.crowded(false));
  c.places["a4"] = c.enter("a4").place;
  ASSERT_EQ((std::vector<std::string>{"a1", "a2"}), c.ended);
  EXPECT_TRUE(pending.crowded(false));
  EXPECT_FALSE(pending.crowded(true));
  c.places["a1"].reset();
  EXPECT_FALSE(pending.crowded(false));
  c.places["a3"].reset();  // given back, not given way: counts for nothing
  c.places["a2"]->release();
  c.places["a2"].reset();
  EXPECT_FALSE(pending.crowded(false));
}

// A place that gave way knows it, gives nothing back, and is never asked
// again; a place given back did not give way.
TEST(PendingAuthentications, APlaceThatGaveWayKnowsItAndGivesNothingBack) {
  PendingAuthentications pending({2});
  Newcomers c(pending);
  c.fill({"a1", "b1"});
  c.enter("c1").place.reset();  // a1 gives way; c1 leaves at once
  ASSERT_EQ(std::vector<std::string>{"a1"}, c.ended);
  EXPECT_TRUE(c.places["a1"]->gaveWay());
  EXPECT_FALSE(c.places["b1"]->gaveWay());
  c.places["a1"]->release();
  EXPECT_TRUE(c.places["a1"]->gaveWay());
  EXPECT_EQ(1u, pending.held());

  c.places["b1"]->release();
  EXPECT_FALSE(c.places["b1"]->gaveWay());
  EXPECT_EQ(0u, pending.held());
  c.fill({"d1", "d2"});
  c.enter("d3");
  c.places["b1"].reset();
  EXPECT_EQ((std::vector<std::string>{"a1", "d1"}), c.ended);
}

// A proof counts for `provenFor` after the last one, and only the sources
// proven most recently are remembered.
TEST(PendingAuthentications, AProofCountsForALimitedTimeAndForALimitedNumberOfSources) {
  auto now = std::chrono::steady_clock::time_point{};
  PendingAuthentications::Limits limits;
  limits.capacity = 2;
  limits.provenFor = std::chrono::seconds(60);
  limits.provenSources = 2;
  PendingAuthentications pending(limits, [&now] { return now; });
  Newcomers c(pending);
  // Whether `source`, holding the oldest place, keeps it from a newcomer of another source.
  const auto keeps = [&](const std::string& source) {
    c.ended.clear();
    c.fill({source + "1", "z1"});
    const bool kept = displacedSource(c.enter("y1")) != source;
    c.places.clear();
    return kept;
  };
  c.prove("s");
  now += std::chrono::seconds(59);
  EXPECT_TRUE(keeps("s"));
  c.prove("s");  // counts from the last proof
  now += std::chrono::seconds(59);
  EXPECT_TRUE(keeps("s"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(keeps("s"));

  c.prove("a");
  now += std::chrono::seconds(1);
  c.prove("b");
  now += std::chrono::seconds(1);
  c.prove("c");  // a, proven longest ago, is forgotten
  EXPECT_FALSE(keeps("a"));
  EXPECT_TRUE(keeps("b"));
  EXPECT_TRUE(keeps("c"));
}

// Connections released on their own threads while newcomers take places:
// no place gives way once its release has returned, and every place
// is accounted for.
TEST(PendingAuthentications, NoPlaceGivesWayAfterItsReleaseHasReturned) {
  constexpr int kConnections = 1500;
  PendingAuthentications pending({8});
  std::vector<std::atomic<int>> stage(kConnections);  // 1 released
  std::atomic<int> late{0};
  std::atomic<int> gaveWay{0};
  std::atomic<int> entered{0};
  std::vector<std::thread> releasers;
  std::mt19937 random(7);
  for (int i = 0; i < kConnections; ++i) {
    auto entry = pending.enter(std::to_string(random() % 5), [&, i] {
      if (stage[i] == 1) ++late;
      ++gaveWay;
    });
    std::shared_ptr<PendingAuthentications::Place> place = std::move(entry.place);
    // Each place is released once ten newer ones (or the rest of its round)
    // have entered, so that more than the places are held at once however
    // fast the threads run, and releases meet newcomers.
    const int releaseAfter = std::min({i + 10, i / 16 * 16 + 15, kConnections - 1});
    releasers.emplace_back([&stage, &entered, place, i, releaseAfter] {
      while (entered.load() <= releaseAfter) std::this_thread::yield();
      place->release();
      stage[i] = 1;
    });
    entered = i + 1;
    if (releasers.size() == 16) {
      for (auto& t : releasers) t.join();
      releasers.clear();
    }
  }
  for (auto& t : releasers) t.join();
  EXPECT_GT(gaveWay.load(), 0);
  EXPECT_EQ(0, late.load());
  EXPECT_EQ(0u, pending.held());
}

}  // namespace

// A place whose server sent an allowed key names its allow file when it
// gives way; the others name none.
TEST(PendingAuthentications, APlaceThatGivesWayNamesTheAllowFileOfItsKey) {
  PendingAuthentications pending({2, 2});
  Newcomers c(pending);
  c.fill({"a1", "b1"});
  c.places["a1"]->keyAllowed("10.1.1.1");
  const auto first = c.enter("c1");
  ASSERT_TRUE(first.displaced);
  EXPECT_EQ("a", first.displaced->source);
  EXPECT_EQ("10.1.1.1", first.displaced->allowFile);
  const auto second = c.enter("d1");
  ASSERT_TRUE(second.displaced);
  EXPECT_EQ("", second.displaced->allowFile);
}
