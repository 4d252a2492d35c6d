#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace qon {

// A one-shot gate: shut when built, open for good after release().
// The members are public so that a waiter may use a deadline of its own.
struct Latch {
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void release();
    void wait();

    bool open = false;
    boost::mutex mutex;
    boost::condition_variable condition;
};

}  // namespace qon
