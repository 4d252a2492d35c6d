// Writes runs of decoded blocks into an image file on a thread of its own.
// Buffered writes to one file take its inode lock in turn, so several
// writers only spin on it; one writer fed by the decoding workers goes
// fastest.
#pragma once

#include "peer/bytes.h"
#include "peer/cli/image.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kpeer {

class RunWriter {
public:
    // Bytes [at, at + length) of a job's data go to `offset` in the file.
    struct Run {
        uint64_t offset;
        std::size_t at;
        std::size_t length;
    };
    struct Job {
        peer::Bytes data;
        std::vector<Run> runs;
    };

    // At most `depth` jobs wait for the writer.
    RunWriter(const BlockFile& file, std::size_t depth);
    ~RunWriter();
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    // Queues a job; waits while the queue is full. A failed write is raised
    // here (and by every later call).
    void push(Job&& job);
    // Returns once every queued job is written; raises a failed write.
    void finish();

private:
    void work();
    void raiseFailure() const;

    const BlockFile& file_;
    std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace kpeer
