// A few worker threads that run one job function over a stream of items;
// the results are handed back on the feeding thread in the order the items
// came. A job's exception is raised there too, in its place in the order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kpeer {

// The workers for a stream of CPU-bound jobs: one per core, two at least.
inline unsigned workerCount() { return std::max(2u, std::thread::hardware_concurrency()); }
// The items in flight that keep them all busy.
inline std::size_t windowFor(unsigned workers) { return 2 * workers + 2; }

template <class In, class Out>
class OrderedWorkers {
public:
    using Job = std::function<Out(In&)>;
    using Sink = std::function<void(Out&&)>;

    // `window` bounds the items in flight (queued, running or done but not
    // yet handed back).
    OrderedWorkers(Job job, unsigned threads, std::size_t window) : job_(std::move(job)), window_(window) {
        threads = std::max(1u, threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~OrderedWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    // Queues `item`; results that are ready (all of the oldest, when the
    // window is full) go to `sink` first.
    void feed(In item, const Sink& sink) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (slots_.size() >= window_) deliverFront(lock, sink);
        slots_.push_back(std::make_shared<Slot>(Slot{std::move(item), {}, {}, false}));
        wake_.notify_one();
        while (!slots_.empty() && slots_.front()->done()) deliverFront(lock, sink);
    }
    // Hands back every outstanding result.
    void drain(const Sink& sink) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!slots_.empty()) deliverFront(lock, sink);
    }

private:
    struct Slot {
        In in;
        std::optional<Out> out;
        std::exception_ptr error;
        bool taken;
        bool done() const { return out.has_value() || error; }
    };

    // Waits for the oldest item, removes it and hands it on (unlocked).
    void deliverFront(std::unique_lock<std::mutex>& lock, const Sink& sink) {
        done_.wait(lock, [&] { return slots_.front()->done(); });
        std::shared_ptr<Slot> slot = slots_.front();
        slots_.pop_front();
        lock.unlock();
        if (slot->error) {
            lock.lock();
            std::rethrow_exception(slot->error);
        }
        try {
            sink(std::move(*slot->out));
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Slot> slot;
            wake_.wait(lock, [&] {
                if (stopping_) return true;
                for (auto& s : slots_)
                    if (!s->taken) return (slot = s), true;
                return false;
            });
            if (!slot) return;
            slot->taken = true;
            lock.unlock();
            std::optional<Out> out;
            std::exception_ptr error;
            try {
                out = job_(slot->in);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            slot->out = std::move(out);
            slot->error = error;
            done_.notify_all();
        }
    }

    Job job_;
    std::size_t window_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Slot>> slots_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kpeer
