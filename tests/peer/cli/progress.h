// Progress on standard error: a line redrawn in place with a bar on a
// terminal, a line every few seconds otherwise; and a block transfer's
// summary on standard output at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kpeer {

// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);

// One progress line. On a terminal it is drawn at most every 200 ms and
// stays open (no newline) until it ends; otherwise each draw is a line of
// its own, at most every 5 s (the tests set the interval in milliseconds
// with KPEER_PROGRESS_MS). Ends when it goes away.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool terminal() const { return terminal_; }
    bool drawn() const { return drawn_; }
    // Whether the interval has passed since the last draw (or the start).
    bool due();
    void draw(const std::string& text);
    // Ends the line on a terminal; a later draw starts a new one.
    void end();

private:
    bool terminal_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
};

// A wait shown as it lasts, "WHAT: N s", by a thread of its own until the
// line goes away.
class WaitLine {
public:
    explicit WaitLine(std::string what);
    ~WaitLine();
    WaitLine(const WaitLine&) = delete;
    WaitLine& operator=(const WaitLine&) = delete;

private:
    void run();

    std::string what_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs `write`, which writes another line to the terminal, with no progress
// line open: an open one is ended first, and none is drawn meanwhile.
void besideProgress(const std::function<void()>& write);
// Whether a progress line is open on the terminal; safe in a signal handler.
bool progressLineOpen();

// Takes std::cerr over while it lives: what is written there ends an open
// progress line first.
class ErrorsBesideProgress {
public:
    ErrorsBesideProgress();
    ~ErrorsBesideProgress();
    ErrorsBesideProgress(const ErrorsBesideProgress&) = delete;
    ErrorsBesideProgress& operator=(const ErrorsBesideProgress&) = delete;

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
};

struct TransferCounts {
    uint64_t blocks = 0;
    uint64_t compressed = 0;
    uint64_t bytes = 0;      // raw block bytes
    uint64_t wireBytes = 0;  // block data as sent
    TransferCounts& operator+=(const TransferCounts& o) {
        blocks += o.blocks;
        compressed += o.compressed;
        bytes += o.bytes;
        wireBytes += o.wireBytes;
        return *this;
    }
};

// The progress of a step over blocks: "WHAT: N/M blocks, X MB, Y MB/s".
class Progress {
public:
    // `totalBlocks` 0: not known in advance (no bar, no share).
    Progress(std::string what, uint64_t totalBlocks);
    void setTotal(uint64_t totalBlocks) { total_ = totalBlocks; }
    void add(const TransferCounts& counts);
    // Ends the timed window (the exchange); the clock stops here.
    void stop();
    // Stops, and ends the progress line as it stands.
    void end();
    // Ends, and prints the summary of a transfer.
    void finish();
    const TransferCounts& counts() const { return counts_; }
    double seconds() const;

private:
    std::string text() const;

    std::string what_;
    uint64_t total_;
    TransferCounts counts_;
    ProgressLine line_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> end_;
};

}  // namespace kpeer
