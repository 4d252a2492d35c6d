#include "agent/give_way_log.h"

#include "tests/volume/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  GiveWayLog::Clock clock() {
    return [this] { return now; };
  }
  std::chrono::steady_clock::time_point now{1h};
};

const std::string kMany = " connections waiting to authenticate gave their places to newcomers in the last second";

// The first give-way is logged at once; the next within the second are
// counted and logged when a second has passed since that line.
TEST(GiveWayLog, LogsAtMostOnceASecondWithTheCountAndTheLatestSource) {
  testutil::LogCapture log;
  FakeClock time;
  GiveWayLog givenWay(time.clock());
  EXPECT_EQ(3000ms, givenWay.flush(3s));  // nothing to log

  givenWay.gaveWay("127.0.0.2");
  time.now += 100ms;
  givenWay.gaveWay("127.0.0.3");
  givenWay.gaveWay("127.0.0.4");
  time.now += 400ms;
  EXPECT_EQ(500ms, givenWay.flush(3s));
  EXPECT_EQ(200ms, givenWay.flush(200ms));
  ASSERT_EQ(1u, log.at(winutil::WARN).size());
  EXPECT_EQ("1 connection waiting to authenticate gave its place to a newcomer in the last second, from 127.0.0.2",
            log.at(winutil::WARN).back());

  time.now += 500ms;
  EXPECT_EQ(3000ms, givenWay.flush(3s));
  ASSERT_EQ(2u, log.at(winutil::WARN).size());
  EXPECT_EQ("2" + kMany + ", the latest from 127.0.0.4", log.at(winutil::WARN).back());
  givenWay.flush(3s);
  EXPECT_EQ(2u, log.at(winutil::WARN).size());
}

// A steady stream of give-ways, 300 a second for three seconds: one line
// a second, and every give-way counted in one of them.
TEST(GiveWayLog, AStreamIsLoggedOnceASecond) {
  testutil::LogCapture log;
  FakeClock time;
  GiveWayLog givenWay(time.clock());
  for (int i = 0; i < 900; ++i) {
    givenWay.gaveWay("127.0.0." + std::to_string(2 + i % 199));
    time.now += 3333us;
    givenWay.flush(3s);
  }
  const std::size_t lines = log.at(winutil::WARN).size();
  EXPECT_LE(lines, 4u);  // at 0, 1, 2 and 3 seconds at most
  EXPECT_GE(lines, 3u);
  time.now += 1s;
  givenWay.flush(3s);
  std::size_t counted = 0;
  for (const std::string& line : log.at(winutil::WARN)) counted += std::stoul(line);
  EXPECT_EQ(900u, counted);
  EXPECT_NE(std::string::npos, log.at(winutil::WARN).back().find(", the latest from 127.0.0.105"));
}

}  // namespace
