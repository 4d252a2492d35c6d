/*
 * One background thread drains a queue of jobs, writing each job's runs from its buffer into the
 * file. push waits while depth_ jobs are queued, and depth is at least 1 so it can always proceed.
 * finish waits until the queue is empty and no job is in flight (busy_). The first write failure
 * is kept in failure_ and raised by push and finish from then on. The destructor sets stopping_
 * and joins, dropping any jobs still queued.
 */
#include "peer/cli/run_writer.h"

#include <algorithm>

namespace kpeer {

RunWriter::RunWriter(const BlockFile& file, std::size_t depth)
    : file_(file), depth_(std::max<std::size_t>(1, depth)), thread_([this] { work(); }) {}

RunWriter::~RunWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void RunWriter::raiseFailure() const {
    if (failure_) std::rethrow_exception(failure_);
}

void RunWriter::push(Job&& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || queue_.size() < depth_; });
    raiseFailure();
    queue_.push_back(std::move(job));
    changed_.notify_all();
}

void RunWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || (queue_.empty() && !busy_); });
    raiseFailure();
}

void RunWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // After a failed write the thread ends and leaves later jobs queued; push and finish wake
        // on failure_ and raise it instead of waiting forever.
        if (stopping_ || failure_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The lock is released during the writes, so push can queue the next job while this one is
        // written.
        lock.unlock();
        std::exception_ptr failure;
        try {
            for (const Run& r : job.runs) file_.write(r.offset, job.data.data() + r.at, r.length);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        failure_ = failure;
        changed_.notify_all();
    }
}

}  // namespace kpeer
