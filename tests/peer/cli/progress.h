// The progress of a block transfer on standard error (a redrawn line with a
// bar on a terminal, a line every few seconds otherwise) and its summary on
// standard output at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kpeer {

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

class Progress {
public:
    // `totalBlocks` 0: not known in advance (no bar, no share).
    Progress(std::string what, uint64_t totalBlocks);
    void setTotal(uint64_t totalBlocks) { total_ = totalBlocks; }
    void add(const TransferCounts& counts);
    // Ends the timed window (the exchange); the clock stops here.
    void stop();
    // Ends the progress line and prints the summary.
    void finish();
    const TransferCounts& counts() const { return counts_; }
    double seconds() const;

private:
    void draw(bool last);

    std::string what_;
    uint64_t total_;
    TransferCounts counts_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    std::optional<std::chrono::steady_clock::time_point> end_;
    bool drawn_ = false;
};

}  // namespace kpeer
