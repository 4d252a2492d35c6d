/*
 * Checks qon::Channel, a bounded first-in-first-out queue whose put blocks when full and whose
 * take waits up to a deadline, along with its close and abort states. A take on an empty closed
 * channel throws pc_exception, and a take on an aborted channel throws abort_exception even while
 * items wait. A take whose deadline passes first throws timeout_exception. The file also checks
 * the Puttable and Takable ends and qon::Latch, where one release frees every waiter.
 */
#include "qon/channel.h"
#include "qon/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using IntChannel = qon::Channel<int>;

// Every channel here holds 2048 items before a put blocks.
constexpr std::uint64_t kCapacity = 2048;

// A short pause used only to give a blocked thread the chance to (wrongly)
// proceed; no outcome depends on how long it lasts.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A default deadline; the blocked-take cases show that a take with it waits until a put, close or
// abort.
qon::deadline noDeadline() { return qon::deadline{}; }

// Two seconds in the past.
qon::deadline pastDeadline() { return qon::deadline::fromNow(-2000); }

// Returns the message of an Ex thrown by one take, or "no exception" when the take returns. Any
// other exception escapes and fails the test.
template <class Ex>
std::string messageOf(IntChannel& channel, const qon::deadline* d)
{
    int item = 0;
    try {
        channel.take(item, d);
    } catch (const Ex& e) {
        return e.what();
    }
    return "no exception";
}

// Takes n items with no deadline and returns them in order. It blocks if fewer than n ever arrive.
std::vector<int> drain(IntChannel& channel, std::size_t n)
{
    std::vector<int> out;
    const qon::deadline none = noDeadline();
    for (std::size_t i = 0; i < n; ++i) {
        int item = 0;
        out.push_back(channel.take(item, &none));
    }
    return out;
}

// A put that runs in its own thread, so that the test can watch it block.
class BackgroundPut {
public:
    // The worker writes outcome, and the test reads it only after join. done is atomic, so the
    // test can check it while the put may still be blocked.
    BackgroundPut(IntChannel& channel, int item)
        : worker([this, &channel, item] {
              try {
                  channel.put(item);
                  outcome = "put";
              } catch (const qon::abort_exception& e) {
                  outcome = e.what();
              }
              done = true;
          })
    {
    }
    // Joining in the destructor keeps an early failed assertion from destroying a joinable
    // std::thread, which would call std::terminate.
    ~BackgroundPut() { join(); }
    void join()
    {
        if (worker.joinable())
            worker.join();
    }

    std::atomic<bool> done{false};
    std::string outcome;

private:
    std::thread worker;
};

// 2048 puts fill the channel, so the next one blocks until a take frees a slot.
TEST(Channel, FullChannelBlocksThe2049thPutUntilATake)
{
    IntChannel channel(kCapacity);
    for (int i = 0; i < static_cast<int>(kCapacity); ++i)
        ASSERT_TRUE(channel.put(i));

    BackgroundPut extra(channel, static_cast<int>(kCapacity));
    pause();
    EXPECT_FALSE(extra.done);

    EXPECT_EQ(drain(channel, 1), std::vector<int>{0});
    extra.join();
    EXPECT_EQ(extra.outcome, "put");

    // Order is kept across the wait: 1 .. 2048 follow.
    const std::vector<int> rest = drain(channel, kCapacity);
    for (std::size_t i = 0; i < rest.size(); ++i)
        ASSERT_EQ(rest[i], static_cast<int>(i + 1));
}

TEST(Channel, FullChannelReleasesThe2049thPutOnAbort)
{
    IntChannel channel(kCapacity);
    for (int i = 0; i < static_cast<int>(kCapacity); ++i)
        channel.put(i);

    BackgroundPut extra(channel, -1);
    pause();
    EXPECT_FALSE(extra.done);
    // Aborting wakes the blocked put, which throws abort_exception instead of adding its item.
    channel.abort(true);
    extra.join();
    EXPECT_EQ(extra.outcome, "thread forced to end");
}

TEST(Channel, ItemsLeaveInTheOrderTheyWerePut)
{
    IntChannel channel(kCapacity);
    channel.put(1);
    channel.put(2);
    channel.put(3);
    EXPECT_EQ(drain(channel, 3), (std::vector<int>{1, 2, 3}));
}

// Closing ends the stream only for a reader that finds the channel empty. Queued items, and items
// put after the close, are still delivered first.
TEST(Channel, ClosedChannelDeliversWhatItHoldsThenEnds)
{
    IntChannel channel(kCapacity);
    channel.put(1);
    channel.put(2);
    channel.close(true);
    EXPECT_TRUE(channel.put(3)) << "a closed channel still accepts items";

    const qon::deadline none = noDeadline();
    EXPECT_EQ(drain(channel, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(messageOf<qon::pc_exception>(channel, &none), "consumer to end");
    // The end of stream wins over a deadline that has passed.
    const qon::deadline past = pastDeadline();
    EXPECT_EQ(messageOf<qon::pc_exception>(channel, &past), "consumer to end");
}

// Abort makes take throw even while an item waits, and makes put throw too. abort(false) and
// close(false) return the channel to open with its queued item kept.
TEST(Channel, AbortWinsOverQueuedItemsAndAbortFalseReopens)
{
    IntChannel channel(kCapacity);
    channel.put(1);
    channel.close(true);
    channel.abort(true);

    const qon::deadline none = noDeadline();
    EXPECT_EQ(messageOf<qon::abort_exception>(channel, &none), "thread forced to end");
    EXPECT_THROW(channel.put(2), qon::abort_exception);

    channel.abort(false);
    channel.close(false);
    EXPECT_TRUE(channel.put(2));
    EXPECT_EQ(drain(channel, 2), (std::vector<int>{1, 2})) << "abort drops nothing";
}

// A take on an empty channel with a passed deadline throws timeout_exception without waiting.
TEST(Channel, PastDeadlineTimesOutAtOnceAndLeavesTheChannelUsable)
{
    IntChannel channel(kCapacity);
    // Nanoseconds beyond one second are added to the seconds, not rejected.
    const qon::deadline past = pastDeadline();
    // seconds minus 3 plus 1.999999999 s comes to about one second before past, so this deadline
    // has passed too.
    const qon::deadline unnormalised{past.seconds - 3, 1999999999};
    for (const qon::deadline& d : {past, unnormalised})
        EXPECT_EQ(messageOf<qon::timeout_exception>(channel, &d), "timed out");

    channel.put(7);
    int item = 0;
    EXPECT_EQ(channel.take(item, &past), 7) << "a waiting item is taken whatever the deadline";
}

TEST(Deadline, TimePointAddsUnnormalisedNanoseconds)
{
    using boost::chrono::nanoseconds;
    // 10 s plus 1,500,000,000 ns gives 11.5 s, that is 11,500,000,000 ns since the epoch.
    const qon::deadline d{10, 1500000000};
    EXPECT_EQ(boost::chrono::duration_cast<nanoseconds>(d.timePoint().time_since_epoch()).count(),
              11500000000LL);
}

TEST(Deadline, FromNowAddsMilliseconds)
{
    struct Case {
        int milliseconds;
        double lowSeconds;
        double highSeconds;
    };
    // Generous bounds around the expected offset from now.
    for (const Case& c : {Case{1500, 1.0, 60.0}, Case{-1500, -60.0, -1.0}, Case{0, -60.0, 60.0}}) {
        // now is read after the deadline is built, so the measured offset is a little smaller; the
        // bounds leave wide room.
        const auto offset = qon::deadline::fromNow(c.milliseconds).timePoint() -
                            boost::chrono::system_clock::now();
        const double seconds = boost::chrono::duration<double>(offset).count();
        EXPECT_GT(seconds, c.lowSeconds) << c.milliseconds;
        EXPECT_LT(seconds, c.highSeconds) << c.milliseconds;
    }
}

// A reader blocked in take, released by the given action.
struct Release {
    const char* name;
    qon::deadline deadline;
    void (*action)(IntChannel&);
    std::string expected;
};

// Starts a reader blocked in take on an empty channel and checks it still waits after a pause.
// Then it runs the case's action and returns what the reader got: the item as text or the
// exception's message.
std::string blockedTake(const Release& r)
{
    IntChannel channel(kCapacity);
    std::string outcome;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        int item = 0;
        try {
            outcome = std::to_string(channel.take(item, &r.deadline));
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        done = true;
    });
    pause();
    EXPECT_FALSE(done) << r.name;
    r.action(channel);
    reader.join();
    return outcome;
}

TEST(Channel, BlockedReaderIsReleasedByPutCloseAndAbort)
{
    const qon::deadline far = qon::deadline::fromNow(600000);
    // The largest seconds value. The case expects the put to release the reader, so this deadline
    // must not be taken as already passed.
    const qon::deadline beyondTheClock{std::numeric_limits<std::int64_t>::max(), 0};
    const Release cases[] = {
        {"put", noDeadline(), [](IntChannel& c) { c.put(5); }, "5"},
        {"close", noDeadline(), [](IntChannel& c) { c.close(true); }, "consumer to end"},
        {"abort", noDeadline(), [](IntChannel& c) { c.abort(true); }, "thread forced to end"},
        {"put before deadline", far, [](IntChannel& c) { c.put(6); }, "6"},
        {"abort before deadline", far, [](IntChannel& c) { c.abort(true); },
         "thread forced to end"},
        {"put before far-off deadline", beyondTheClock, [](IntChannel& c) { c.put(8); }, "8"},
    };
    for (const Release& r : cases)
        EXPECT_EQ(blockedTake(r), r.expected) << r.name;
}

TEST(Channel, NullDeadlineWaitsWithoutLimit)
{
    IntChannel channel(kCapacity);
    std::thread writer([&] {
        pause();
        channel.put(9);
    });
    int item = 0;
    EXPECT_EQ(channel.take(item, nullptr), 9);
    writer.join();
}

// Destroying the channel destroys the queued shared_ptr, so the watched int expires with it.
TEST(Channel, DestructionReleasesQueuedItems)
{
    auto item = std::make_shared<int>(1);
    std::weak_ptr<int> watch = item;
    {
        qon::Channel<std::shared_ptr<int>> channel(kCapacity);
        channel.put(item);
        item.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

// Both ends act on the channel they were built from, so an abort of the channel reaches calls made
// through either end.
TEST(Channel, EndsPassEveryCallToTheirChannel)
{
    IntChannel channel(kCapacity);
    qon::Puttable<int> in(channel);
    qon::Takable<int> out(channel);
    EXPECT_EQ(&in.channel(), &channel);
    EXPECT_TRUE(in.put(4, -1));
    int item = 0;
    EXPECT_EQ(out.take(item, nullptr), 4);
    channel.abort(true);
    EXPECT_THROW(in.put(5, -1), qon::abort_exception);
    EXPECT_THROW(out.take(item, nullptr), qon::abort_exception);
}

TEST(Latch, OpenLatchReturnsAtOnce)
{
    // Releasing twice is allowed, and wait on an open latch does not block.
    qon::Latch latch;
    latch.release();
    latch.release();
    latch.wait();
    EXPECT_TRUE(latch.open);
}

// Eight boost threads wait. None passes before the release, and all eight pass after a single
// release.
TEST(Latch, OneReleaseFreesEveryWaiter)
{
    qon::Latch latch;
    std::atomic<int> passed{0};
    boost::thread_group waiters;
    for (int i = 0; i < 8; ++i)
        waiters.create_thread([&] {
            latch.wait();
            ++passed;
        });
    pause();
    EXPECT_EQ(passed, 0);
    latch.release();
    waiters.join_all();
    EXPECT_EQ(passed, 8);
}

}  // namespace
