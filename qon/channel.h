#pragma once

#include "qon/deadline.h"
#include "qon/exceptions.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <deque>

namespace qon {

// A bounded blocking queue between one writing and one reading thread.
// Items enter at the front and leave at the back, so they come out in the
// order they were put. A closed channel still delivers what it holds; an
// aborted one delivers nothing and fails every put and take.
template <class T, class Container = std::deque<T>>
class Channel : protected Container {
public:
    explicit Channel(std::uint64_t capacity) : capacity(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    virtual ~Channel() = default;

    virtual void close(bool b)
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        closed = b;
        if (b)
            notEmpty.notify_all();
    }

    // abort(false) only clears the flag.
    virtual void abort(bool b)
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        aborted = b;
        if (b) {
            notEmpty.notify_all();
            notFull.notify_all();
        }
    }

    // Waits for room; a closed channel still accepts items.
    bool put(const T& item)
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (!aborted && this->size() >= capacity)
            notFull.wait(lock);
        if (aborted)
            throw abort_exception("thread forced to end");
        pushFront(item);
        notEmpty.notify_one();
        return true;
    }

    // Waits for an item until the deadline (none when d is null or unlimited).
    T& take(T& item, const deadline* d)
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        if (aborted)
            throw abort_exception("thread forced to end");
        while (!closed && this->empty()) {
            if (d && d->limited()) {
                if (notEmpty.wait_until(lock, d->timePoint()) == boost::cv_status::timeout)
                    throw timeout_exception("timed out");
            } else {
                notEmpty.wait(lock);
            }
            if (aborted)
                break;
        }
        if (aborted)
            throw abort_exception("thread forced to end");
        if (this->empty())
            throw pc_exception("consumer to end");
        item = popBack();
        notFull.notify_one();
        return item;
    }

protected:
    // Both run with the mutex held; popBack only on a non-empty queue.
    virtual T popBack()
    {
        T item = std::move(this->back());
        this->pop_back();
        return item;
    }

    virtual void pushFront(const T& item) { this->push_front(item); }

private:
    const std::uint64_t capacity;
    boost::mutex mutex;
    boost::condition_variable notFull;
    boost::condition_variable notEmpty;
    bool closed = false;
    bool aborted = false;
};

// The write end of a channel.
template <class T, class Chan = Channel<T>>
class Puttable {
public:
    explicit Puttable(Chan& channel) : target(&channel) {}
    Puttable(const Puttable&) = delete;
    Puttable& operator=(const Puttable&) = delete;
    virtual ~Puttable() = default;

    // The timeout is not used: a put waits for room without limit.
    virtual bool put(const T& item, int /*timeout*/) { return target->put(item); }

    Chan& channel() const { return *target; }

private:
    Chan* target;
};

// The read end of a channel.
template <class T, class Chan = Channel<T>>
class Takable {
public:
    explicit Takable(Chan& channel) : source(&channel) {}
    Takable(const Takable&) = delete;
    Takable& operator=(const Takable&) = delete;
    virtual ~Takable() = default;

    virtual T& take(T& item, const deadline* d) { return source->take(item, d); }

    Chan& channel() const { return *source; }

private:
    Chan* source;
};

}  // namespace qon
