#pragma once

#include <boost/chrono/system_clocks.hpp>
#include <cstdint>

namespace qon {

// A point in time of the system clock. Negative seconds mean no deadline.
// The nanoseconds need not be below one second; they are simply added.
struct deadline {
    std::int64_t seconds = -1;
    std::int32_t nanoseconds = 0;

    bool limited() const { return seconds >= 0; }

    // The deadline as a system-clock time point; far-off seconds are clamped
    // to the last representable time instead of overflowing.
    boost::chrono::system_clock::time_point timePoint() const;

    // Now plus the given milliseconds.
    static deadline fromNow(int milliseconds);
};

}  // namespace qon
