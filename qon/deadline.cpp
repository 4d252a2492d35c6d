/*
 * Converts a deadline to a system-clock time point with its seconds clamped, and builds a deadline
 * from the current time plus a millisecond offset.
 */
#include "qon/deadline.h"

#include <limits>

namespace qon {

namespace {
using Clock = boost::chrono::system_clock;
using Nanoseconds = boost::chrono::nanoseconds;

// Keeps seconds * 1e9 plus any 32-bit nanosecond part inside the clock's range.
constexpr std::int64_t maxSeconds =
    std::numeric_limits<Nanoseconds::rep>::max() / 1000000000 - 3;
}  // namespace

Clock::time_point deadline::timePoint() const
{
    const std::int64_t s = seconds < maxSeconds ? seconds : maxSeconds;
    const Nanoseconds since(s * 1000000000 + nanoseconds);
    return Clock::time_point(boost::chrono::duration_cast<Clock::duration>(since));
}

deadline deadline::fromNow(int milliseconds)
{
    const Nanoseconds now =
        boost::chrono::duration_cast<Nanoseconds>(Clock::now().time_since_epoch());
    deadline d;
    d.seconds = now.count() / 1000000000 + milliseconds / 1000;
    // The nanosecond part can pass one second. At now = 10.9 s, 1500 ms gives 11 s and
    // 1,400,000,000 ns, which still fits in 32 bits.
    d.nanoseconds = static_cast<std::int32_t>(now.count() % 1000000000 +
                                              (milliseconds % 1000) * 1000000);
    return d;
}

}  // namespace qon
