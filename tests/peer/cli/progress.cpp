/*
 * Draws progress on standard error and prints a transfer's summary on standard output. A
 * process-wide mutex and flag record whether a terminal line is open without its newline.
 * ProgressLine draws under that mutex, and besideProgress and the std::cerr buffer end an open
 * line before other text goes out. Progress adds up transfer counts, asks its ProgressLine whether
 * a draw is due, and formats the text. WaitLine runs its own ProgressLine on a thread until it is
 * destroyed.
 */
#include "peer/cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace kpeer {

namespace {

using Clock = std::chrono::steady_clock;

// Redraws on a terminal, lines in a log.
constexpr auto kTerminalInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;

Clock::duration logInterval() {
    // Read once, on the first call, so later changes to the environment are ignored; a value
    // strtoul cannot parse gives 0 ms, making every due() check pass.
    static const Clock::duration interval = [] {
        const char* given = std::getenv("KPEER_PROGRESS_MS");
        return given ? Clock::duration(std::chrono::milliseconds(std::strtoul(given, nullptr, 10)))
                     : Clock::duration(std::chrono::seconds(5));
    }();
    return interval;
}

// The progress lines of the whole process: one at a time on the terminal.
std::mutex lineMutex;
// Atomic so progressLineOpen can read it without taking lineMutex.
std::atomic<bool> lineOpen{false};

// Progress on a standard error that has gone away is lost.
void writeErrors(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
        // An interrupted write is retried; a zero or failed write drops the rest of the text.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// With lineMutex held.
void endOpenLine() {
    // exchange clears the flag and writes the newline only if a line was open, so repeated calls
    // write at most one newline.
    if (lineOpen.exchange(false)) writeErrors("\n");
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void besideProgress(const std::function<void()>& write) {
    const std::lock_guard<std::mutex> hold(lineMutex);
    endOpenLine();
    write();
}

bool progressLineOpen() { return lineOpen.load(); }

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1), lastDraw_(Clock::now()) {}

ProgressLine::~ProgressLine() { end(); }

bool ProgressLine::due() {
    const auto now = Clock::now();
    // On a terminal, a draw 150 ms after the last gives false, one 250 ms after gives true and
    // restarts the wait; lastDraw_ starts at construction, so the first draw also waits a full
    // interval.
    if (now - lastDraw_ < (terminal_ ? Clock::duration(kTerminalInterval) : logInterval())) return false;
    lastDraw_ = now;
    return true;
}

void ProgressLine::draw(const std::string& text) {
    const std::lock_guard<std::mutex> hold(lineMutex);
    drawn_ = true;
    if (!terminal_) {
        writeErrors(text + "\n");
        return;
    }
    // The carriage return goes back to the start of the line, and the erase sequence clears what a
    // longer earlier text left past the new one.
    writeErrors("\r" + text + "\033[K");
    lineOpen = true;
}

void ProgressLine::end() {
    // A line that never drew takes no lock and cannot end another line's open one.
    if (!drawn_) return;
    const std::lock_guard<std::mutex> hold(lineMutex);
    endOpenLine();
}

// thread_ is declared last, so the fields run() uses are built before the thread starts.
WaitLine::WaitLine(std::string what) : what_(std::move(what)), thread_([this] { run(); }) {}

WaitLine::~WaitLine() {
    {
        // Set under the mutex so the waiting thread cannot check the predicate and then miss the
        // notify.
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

void WaitLine::run() {
    try {
        ProgressLine line;
        const auto start = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes every 100 ms, but draws only when due() allows.
        while (!stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; }))
            if (line.due())
                line.draw(what_ + ": " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()) +
                          " s");
    } catch (const std::exception&) {
        // The wait goes on unseen.
    }
}

// Hands what is written on to std::cerr's own buffer, each piece beside
// the progress line.
class ErrorsBesideProgress::Buffer : public std::streambuf {
public:
    explicit Buffer(std::streambuf* to) : to_(to) {}
    std::streambuf* to() const { return to_; }

protected:
    int_type overflow(int_type c) override {
        // An EOF argument is a flush request, answered with a non-EOF value for success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        int_type put = c;
        besideProgress([&] { put = to_->sputc(traits_type::to_char_type(c)); });
        return put;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize put = 0;
        besideProgress([&] { put = to_->sputn(s, n); });
        return put;
    }
    int sync() override { return to_->pubsync(); }

private:
    std::streambuf* to_;
};

ErrorsBesideProgress::ErrorsBesideProgress() : buffer_(std::make_unique<Buffer>(std::cerr.rdbuf())) {
    // std::cerr's own buffer is kept in Buffer and restored by the destructor.
    std::cerr.rdbuf(buffer_.get());
}

ErrorsBesideProgress::~ErrorsBesideProgress() { std::cerr.rdbuf(buffer_->to()); }

Progress::Progress(std::string what, uint64_t totalBlocks)
    : what_(std::move(what)), total_(totalBlocks), start_(Clock::now()) {}

// Once stop has set end_, the elapsed time no longer grows.
double Progress::seconds() const { return std::chrono::duration<double>(end_.value_or(Clock::now()) - start_).count(); }

void Progress::stop() {
    if (!end_) end_ = Clock::now();
}

void Progress::add(const TransferCounts& counts) {
    counts_ += counts;
    if (line_.due()) line_.draw(text());
}

std::string Progress::text() const {
    const double elapsed = seconds();
    std::string line = what_ + ": " + std::to_string(counts_.blocks);
    if (total_ > 0) line += "/" + std::to_string(total_);
    line += " blocks, " + fixed(megabytes(counts_.bytes), 1) + " MB, " +
            fixed(elapsed > 0 ? megabytes(counts_.bytes) / elapsed : 0, 1) + " MB/s";
    if (line_.terminal() && total_ > 0) {
        // Clamped so that counts past the total cannot overfill the bar: 50 of 200 blocks gives
        // 30*50/200 = 7 marks and 25%.
        const uint64_t done = std::min<uint64_t>(counts_.blocks, total_);
        const int filled = static_cast<int>(kBarWidth * done / total_);
        line += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
                std::to_string(100 * done / total_) + "%";
    }
    return line;
}

void Progress::end() {
    stop();
    // On a terminal, the last redraw shows the final counts before the newline; a log gets no
    // extra line.
    if (line_.drawn() && line_.terminal()) line_.draw(text());
    line_.end();
}

void Progress::finish() {
    // Ends the progress line first, so the summary does not land on an open line.
    end();
    const double elapsed = seconds();
    std::cout << what_ << ": sent " << counts_.blocks << " blocks (" << counts_.compressed << " compressed), "
              << counts_.bytes << " bytes (" << counts_.wireBytes << " on the wire) in " << fixed(elapsed, 3)
              << " s, " << fixed(elapsed > 0 ? megabytes(counts_.bytes) / elapsed : 0, 1) << " MB/s\n";
}

}  // namespace kpeer
