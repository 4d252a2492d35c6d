/*
 * Checks qon's pipeline stages Producer, ConsumerProducer and Consumer. Each runs as a boost
 * thread over the stage object, connected to the others by Channels and held back until a shared
 * Latch is released. Test subclasses count their hooks and fail on demand. A normal end, or any
 * exception except abort_exception (a thrown int included), closes a stage's output.
 * abort_exception aborts the stage's channels and sets isAborted, while a Consumer carries on
 * after a timeout. The state helper reads what a channel tells a reader afterwards.
 */
#include "qon/consumer.h"
#include "qon/consumer_producer.h"
#include "qon/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using IntChannel = qon::Channel<int>;
constexpr std::uint64_t kCapacity = 2048;

// Gives a blocked thread time to move on if it wrongly could; no check depends on the length.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// How the stage's own operation fails in a test.
enum class Failure { None, EndOfStream, Abort, Timeout, StdError, NotAnException };

// Throws one kind of exception per Failure, and returns normally for None. NotAnException throws
// an int, checking that stages also survive a throw not derived from std::exception.
void raise(Failure f)
{
    switch (f) {
    case Failure::None:
        return;
    case Failure::EndOfStream:
        throw qon::pc_exception("done");
    case Failure::Abort:
        throw qon::abort_exception("stage failed");
    case Failure::Timeout:
        throw qon::timeout_exception("late");
    case Failure::StdError:
        throw std::runtime_error("broken");
    case Failure::NotAnException:
        throw 42;
    }
}

// What a closed, aborted or open channel tells a reader that finds it empty.
std::string state(IntChannel& channel)
{
    int item = 0;
    const qon::deadline past = qon::deadline::fromNow(-1000);
    try {
        channel.take(item, &past);
        return "item " + std::to_string(item);
    } catch (const qon::pc_exception&) {
        return "closed";
    } catch (const qon::abort_exception&) {
        return "aborted";
    } catch (const qon::timeout_exception&) {
        return "open";
    }
}

// Counts the hooks every test stage reports.
struct Hooks {
    std::atomic<int> started{0};
    std::atomic<int> done{0};
};

// Produces 1..count, then fails as told (end of stream by default).
class CountingProducer : public qon::Producer<int> {
public:
    CountingProducer(IntChannel& out, qon::Latch* start, int count,
                     Failure end = Failure::EndOfStream)
        : qon::Producer<int>(out, start), count(count), end(end)
    {
    }
    // After count items it raises end. A negative count never equals made, which only grows from
    // 0, so with -1 the source never ends by itself.
    int produce() override
    {
        if (made == count)
            raise(end);
        return ++made;
    }
    // -1 turns the check off; with 0 it becomes true as soon as one item is made.
    bool failed() override { return failIfMade >= 0 && made > failIfMade; }
    void onStart() override { ++hooks.started; }
    void onDone() override { ++hooks.done; }

    Hooks hooks;
    int made = 0;
    int failIfMade = -1;

private:
    const int count;
    const Failure end;
};

// Multiplies by ten, failing as told on the item given.
class TimesTen : public qon::ConsumerProducer<int> {
public:
    TimesTen(IntChannel& in, IntChannel& out, qon::Latch* start, int failOn = 0,
             Failure how = Failure::None)
        : qon::ConsumerProducer<int>(in, out, start), failOn(failOn), how(how)
    {
    }
    int consumeProduce(int item) override
    {
        // Items from CountingProducer start at 1, so the default failOn of 0 never matches them.
        if (item == failOn)
            raise(how);
        return item * 10;
    }
    void onStart() override { ++hooks.started; }
    void onDone() override { ++hooks.done; }

    Hooks hooks;

private:
    const int failOn;
    const Failure how;
};

// Keeps what it takes, failing as told on the item given.
class Collector : public qon::Consumer<int> {
public:
    Collector(IntChannel& in, qon::Latch* start, int failOn = 0, Failure how = Failure::None)
        : qon::Consumer<int>(in, start), failOn(failOn), how(how)
    {
    }
    void consume(int item) override
    {
        if (item == failOn)
            raise(how);
        items.push_back(item);
    }
    void onStart() override { ++hooks.started; }
    void onDone() override { ++hooks.done; }
    // Called when a take times out. The hook lets a test act on the stage thread, such as closing
    // the input or renewing the timeout.
    void onTimeout() override
    {
        ++timeouts;
        if (timeoutHook)
            timeoutHook(*this);
    }

    Hooks hooks;
    std::vector<int> items;
    int timeouts = 0;
    std::function<void(Collector&)> timeoutHook;

private:
    const int failOn;
    const Failure how;
};

// One latch and three channels shared by the tests that build a chain.
class Stages : public ::testing::Test {
protected:
    qon::Latch start;
    IntChannel first{kCapacity};
    IntChannel second{kCapacity};
    IntChannel third{kCapacity};
};

// Threads over stage objects, all waiting on the fixture's latch.
class Threads {
public:
    // boost::ref hands each stage to its thread by reference, so the thread runs the test's own
    // object and the test can read its fields after the join.
    template <class... S>
    explicit Threads(qon::Latch& latch, S&... stages) : latch(latch)
    {
        (group.create_thread(boost::ref(stages)), ...);
    }
    ~Threads() { join(); }
    // The latch is released before joining, since every stage waits on it and the join would never
    // return otherwise. The destructor joins too, so leaving the scope early still releases it.
    void join()
    {
        latch.release();
        group.join_all();
    }

private:
    qon::Latch& latch;
    boost::thread_group group;
};

TEST_F(Stages, NothingRunsBeforeTheLatchOpensThenItemsFlowToTheSink)
{
    CountingProducer source(first, &start, 5);
    TimesTen filter(first, second, &start);
    Collector sink(second, &start);
    Threads threads(start, source, filter, sink);

    pause();
    // Nothing has started or been produced while the latch is shut.
    EXPECT_EQ(source.hooks.started + filter.hooks.started + sink.hooks.started, 0);
    EXPECT_EQ(source.made, 0);

    threads.join();
    EXPECT_EQ(sink.items, (std::vector<int>{10, 20, 30, 40, 50}));
    for (const Hooks* h : {&source.hooks, &filter.hooks, &sink.hooks}) {
        EXPECT_EQ(h->started, 1);
        EXPECT_EQ(h->done, 1);
    }
    EXPECT_FALSE(source.isAborted() || filter.isAborted() || sink.isAborted());
    // Both channels end closed: the source closes first when its stream ends, and the filter
    // closes second once it finds first ended.
    EXPECT_EQ(state(first), "closed");
    EXPECT_EQ(state(second), "closed");
}

TEST_F(Stages, EmptyStreamClosesAtOnceAndTheSinkStillFinishes)
{
    // With a count of 0 the first produce raises end of stream, so the channel is closed with
    // nothing in it.
    CountingProducer source(first, &start, 0);
    Collector sink(first, &start);
    Threads(start, source, sink).join();
    EXPECT_EQ(source.made, 0);
    EXPECT_TRUE(sink.items.empty());
    EXPECT_EQ(sink.hooks.done, 1);
    EXPECT_EQ(state(first), "closed");
}

// How each body ends when the stage's own operation throws.
struct Ending {
    Failure how;
    bool aborted;  // the stage tore its channels down
};

std::string name(Failure f)
{
    // Indexed by the enum's value, so the order must follow Failure's declaration.
    const char* names[] = {"none", "pc", "abort", "timeout", "std", "other"};
    return names[static_cast<int>(f)];
}

// Only abort_exception aborts. Every other failure, a timeout and a thrown int included, ends the
// stage normally.
const Ending endings[] = {
    {Failure::EndOfStream, false}, {Failure::Abort, true},    {Failure::Timeout, false},
    {Failure::StdError, false},    {Failure::NotAnException, false},
};

// Each source makes two items and then fails. On abort the channel reports aborted even though
// both items are queued; otherwise both are read back, followed by the close.
TEST_F(Stages, ProducerEndsOnEveryKindOfException)
{
    for (const Ending& e : endings) {
        qon::Latch latch;
        IntChannel out(kCapacity);
        CountingProducer source(out, &latch, 2, e.how);
        Threads(latch, source).join();
        EXPECT_EQ(source.hooks.done, 1) << name(e.how);
        EXPECT_EQ(source.isAborted(), e.aborted) << name(e.how);
        if (e.aborted) {
            EXPECT_EQ(state(out), "aborted") << name(e.how);
        } else {
            EXPECT_EQ(state(out), "item 1");
            EXPECT_EQ(state(out), "item 2");
            EXPECT_EQ(state(out), "closed") << name(e.how);
        }
    }
}

TEST_F(Stages, FilterEndsOnEveryKindOfException)
{
    // The input holds 1 to 3, and the test never closes it. The filter turns 1 into 10 and fails
    // on 2; on a normal end it leaves 3 unread and closes its output.
    for (const Ending& e : endings) {
        qon::Latch latch;
        IntChannel in(kCapacity);
        IntChannel out(kCapacity);
        for (int i = 1; i <= 3; ++i)
            in.put(i);
        TimesTen filter(in, out, &latch, 2, e.how);
        Threads(latch, filter).join();
        EXPECT_EQ(filter.hooks.done, 1) << name(e.how);
        EXPECT_EQ(filter.isAborted(), e.aborted) << name(e.how);
        if (e.aborted) {
            EXPECT_EQ(state(in), "aborted") << name(e.how);
            EXPECT_EQ(state(out), "aborted") << name(e.how);
        } else {
            // Item 3 stays behind in the closed input.
            EXPECT_EQ(state(in), "item 3") << name(e.how);
            EXPECT_EQ(state(out), "item 10") << name(e.how);
            EXPECT_EQ(state(out), "closed") << name(e.how);
        }
    }
}

// The input holds 1 to 3 and is closed, and the sink fails on 2. A timeout is counted once, and
// the sink goes on to take 3 and end at the close. Any other failure ends the sink with only 1
// taken, leaving 3 in the input unless an abort tore the input down.
TEST_F(Stages, ConsumerGoesOnAfterATimeoutAndEndsOnEveryOtherException)
{
    for (const Ending& e : endings) {
        qon::Latch latch;
        IntChannel in(kCapacity);
        for (int i = 1; i <= 3; ++i)
            in.put(i);
        in.close(true);
        Collector sink(in, &latch, 2, e.how);
        Threads(latch, sink).join();
        EXPECT_EQ(sink.hooks.done, 1) << name(e.how);
        EXPECT_EQ(sink.isAborted(), e.aborted) << name(e.how);
        if (e.how == Failure::Timeout) {
            EXPECT_EQ(sink.items, (std::vector<int>{1, 3}));
            EXPECT_EQ(sink.timeouts, 1);
        } else {
            EXPECT_EQ(sink.items, std::vector<int>{1}) << name(e.how);
            EXPECT_EQ(state(in), e.aborted ? "aborted" : "item 3") << name(e.how);
        }
    }
}

TEST_F(Stages, PassedDeadlineCallsOnTimeoutOncePerRound)
{
    Collector sink(first, &start);
    // A timeout of 0 puts the deadline at the current time.
    sink.setTimeout(0);
    // The deadline is never renewed: every round on the empty input times
    // out at once, until the third timeout closes the input.
    sink.timeoutHook = [this](Collector& c) {
        if (c.timeouts == 3)
            first.close(true);
    };
    Threads(start, sink).join();
    // After the close, the next take ends the stream rather than timing out, since a closed empty
    // channel wins over a passed deadline, so the count stops at 3.
    EXPECT_EQ(sink.timeouts, 3);
    EXPECT_EQ(sink.hooks.done, 1);
    EXPECT_FALSE(sink.isAborted());
}

TEST_F(Stages, RenewedDeadlineLetsALateItemThrough)
{
    Collector sink(first, &start);
    sink.setTimeout(0);
    sink.timeoutHook = [this](Collector& c) {
        // The new timeout moves the deadline far ahead, so the next take gets 4 instead of timing
        // out again and then ends at the close.
        c.setTimeout(600000);
        first.put(4);
        first.close(true);
    };
    Threads(start, sink).join();
    EXPECT_EQ(sink.timeouts, 1);
    EXPECT_EQ(sink.items, std::vector<int>{4});
}

TEST_F(Stages, AbortTravelsAlongTheWholeChain)
{
    // The source never ends by itself; the sink fails on its first item.
    CountingProducer source(first, &start, -1);
    TimesTen filter1(first, second, &start);
    IntChannel fourth(kCapacity);
    TimesTen filter2(second, third, &start);
    TimesTen filter3(third, fourth, &start);
    // Each filter multiplies by ten, so the sink's first item is 1 × 10 × 10 × 10 = 1000, which
    // raises abort before anything is kept.
    Collector sink(fourth, &start, 1000, Failure::Abort);
    Threads(start, source, filter1, filter2, filter3, sink).join();

    // The abort spreads from the sink back through each filter to the source, leaving every stage
    // aborted and every channel reporting aborted.
    for (const qon::Stage<IntChannel>* s :
         std::initializer_list<const qon::Stage<IntChannel>*>{&source, &filter1, &filter2,
                                                                   &filter3, &sink})
        EXPECT_TRUE(s->isAborted());
    for (IntChannel* c : {&first, &second, &third, &fourth})
        EXPECT_EQ(state(*c), "aborted");
    EXPECT_TRUE(sink.items.empty());
    EXPECT_EQ(sink.hooks.done, 1);
    EXPECT_EQ(source.hooks.done, 1);
}

// The output is aborted before the filter starts, so its first put throws. The filter then aborts
// its input as well, and later puts there throw.
TEST_F(Stages, FilterWhosePutIsAbortedAbortsItsInputToo)
{
    TimesTen filter(first, second, &start);
    second.abort(true);
    first.put(1);
    Threads(start, filter).join();
    EXPECT_TRUE(filter.isAborted());
    EXPECT_THROW(first.put(2), qon::abort_exception);
    EXPECT_EQ(state(second), "aborted");
}

TEST_F(Stages, FailedStageEndsAtTheNextRoundWithoutAborting)
{
    CountingProducer source(first, &start, 100);
    source.failIfMade = 0;  // failed() turns true once one item is made
    Collector sink(first, &start);
    Threads(start, source, sink).join();
    // The source stops before a second produce, and it still closes its output rather than
    // aborting.
    EXPECT_EQ(source.made, 1);
    EXPECT_EQ(sink.items, std::vector<int>{1});
    EXPECT_EQ(source.hooks.done, 1);
    EXPECT_FALSE(source.isAborted());
    EXPECT_EQ(state(first), "closed");
}

// The base classes' own operations let the chain run to its end, with both channels closed and no
// stage aborted.
TEST_F(Stages, DefaultStagesPassItemsThroughAndTheDefaultSourceEndsByItself)
{
    qon::Producer<int> source(first, &start);
    qon::ConsumerProducer<int> filter(first, second, &start);
    qon::Consumer<int> sink(second, &start);
    Threads(start, source, filter, sink).join();
    EXPECT_FALSE(source.isAborted() || filter.isAborted() || sink.isAborted());
    EXPECT_EQ(state(first), "closed");
    EXPECT_EQ(state(second), "closed");
}

// A stage whose own hook throws must not take the process down: it tears the
// pipeline down instead, so its neighbours end too.
class FailingHooks : public qon::Consumer<int> {
public:
    // Throws from onStart when asked, and always throws from onDone.
    FailingHooks(IntChannel& in, qon::Latch* start, bool failStart)
        : qon::Consumer<int>(in, start), failStart(failStart)
    {
    }
    void onStart() override
    {
        if (failStart)
            throw std::runtime_error("cannot start");
    }
    void onDone() override { throw std::runtime_error("cannot send the rest"); }

private:
    const bool failStart;
};

// When onStart throws, the channel ends aborted, and the endless source's next put fails, so the
// source is aborted too. When only onDone throws, the source has already made its three items and
// closed the channel before the sink sees the end. Only the sink is then aborted, yet the channel
// still ends aborted.
TEST_F(Stages, ExceptionFromAHookAbortsThePipeline)
{
    for (const bool failStart : {true, false}) {
        qon::Latch latch;
        IntChannel channel(kCapacity);
        // A source that never ends by itself when the sink fails at start.
        CountingProducer source(channel, &latch, failStart ? -1 : 3);
        FailingHooks sink(channel, &latch, failStart);
        Threads(latch, source, sink).join();
        EXPECT_TRUE(sink.isAborted()) << failStart;
        EXPECT_EQ(source.isAborted(), failStart);
        EXPECT_EQ(state(channel), "aborted");
    }
}

}  // namespace
