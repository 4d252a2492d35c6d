#include "peer/cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace kpeer {

namespace {

// Redraws on a terminal, lines in a log.
constexpr auto kTerminalInterval = std::chrono::milliseconds(200);
constexpr auto kLogInterval = std::chrono::seconds(5);
constexpr int kBarWidth = 30;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

Progress::Progress(std::string what, uint64_t totalBlocks)
    : what_(std::move(what)),
      total_(totalBlocks),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double Progress::seconds() const {
    return std::chrono::duration<double>(end_.value_or(std::chrono::steady_clock::now()) - start_).count();
}

void Progress::stop() {
    if (!end_) end_ = std::chrono::steady_clock::now();
}

void Progress::add(const TransferCounts& counts) {
    counts_ += counts;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= (terminal_ ? kTerminalInterval : kLogInterval)) {
        lastDraw_ = now;
        draw(false);
    }
}

void Progress::draw(bool last) {
    const double elapsed = seconds();
    std::string line = what_ + ": " + std::to_string(counts_.blocks);
    if (total_ > 0) line += "/" + std::to_string(total_);
    line += " blocks, " + fixed(megabytes(counts_.bytes), 1) + " MB, " +
            fixed(elapsed > 0 ? megabytes(counts_.bytes) / elapsed : 0, 1) + " MB/s";
    if (terminal_ && total_ > 0) {
        const int filled = static_cast<int>(kBarWidth * std::min<uint64_t>(counts_.blocks, total_) / total_);
        line += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
                std::to_string(100 * std::min<uint64_t>(counts_.blocks, total_) / total_) + "%";
    }
    if (terminal_) std::cerr << "\r" << line << "\033[K" << (last ? "\n" : "") << std::flush;
    else std::cerr << line << "\n";
    drawn_ = true;
}

void Progress::finish() {
    stop();
    if (drawn_ && terminal_) draw(true);
    const double elapsed = seconds();
    std::cout << what_ << ": sent " << counts_.blocks << " blocks (" << counts_.compressed << " compressed), "
              << counts_.bytes << " bytes (" << counts_.wireBytes << " on the wire) in " << fixed(elapsed, 3)
              << " s, " << fixed(elapsed > 0 ? megabytes(counts_.bytes) / elapsed : 0, 1) << " MB/s\n";
}

}  // namespace kpeer
