#include "peer/cli/image_check.h"

#include "peer/backup_exchange.h"
#include "peer/cli/ordered_workers.h"
#include "peer/cli/progress.h"

#include <algorithm>
#include <utility>

namespace kpeer {

// A run of contiguous in-use blocks as a worker read it: the blocks the
// file holds (`present` of `count`), their bytes, and the blocks among them
// that differ from their digests.
struct ImageCheck::Run {
    uint64_t first = 0, count = 0, present = 0;
    peer::Bytes data;
    std::vector<uint64_t> differing;
};

ImageCheck::Run ImageCheck::readRun(const BlockFile& file, const Image& image, uint64_t size, uint64_t first,
                                    uint64_t count) const {
    const uint64_t blockSize = image.blockSize;
    const uint64_t inFile = size / blockSize;  // the whole blocks the file holds
    Run run;
    run.first = first;
    run.count = count;
    run.present = first < inFile ? std::min(count, inFile - first) : 0;
    if (run.present > 0) run.data = file.read(first * blockSize, run.present * blockSize);
    for (uint64_t k = 0; k < run.present; ++k)
        if (peer::md5(std::string_view(run.data).substr(k * blockSize, blockSize)) != image.digest(first + k))
            run.differing.push_back(first + k);
    return run;
}

ImageCheck::ImageCheck(const std::string& what, const BlockFile& file, const Image& image, const RunSink& each) {
    const uint64_t size = file.size();
    const std::vector<uint64_t> used = image.usedBlocks();
    Progress progress(what, used.size());
    using Span = std::pair<uint64_t, uint64_t>;  // first block, count
    OrderedWorkers<Span, Run> workers(
        [&](Span& span) { return readRun(file, image, size, span.first, span.second); }, workerCount(),
        windowFor(workerCount()));
    const auto take = [&](Run&& run) {
        auto differing = run.differing.begin();
        for (uint64_t k = 0; k < run.count; ++k) {
            ++checked_;
            const uint64_t n = run.first + k;
            if (k >= run.present)
                fault("block " + std::to_string(n) + ": missing (" + file.path().string() + " ends at byte " +
                      std::to_string(size) + ")");
            else if (differing != run.differing.end() && *differing == n) {
                fault("block " + std::to_string(n) + ": digest differs");
                ++differing;
            }
        }
        progress.add({run.count, 0, run.present * image.blockSize, 0});
        if (each && run.present > 0) each(run.first, std::move(run.data));
    };
    for (std::size_t i = 0; i < used.size();) {
        std::size_t j = i + 1;
        while (j < used.size() && j - i < kRunBlocks && used[j] == used[j - 1] + 1) ++j;
        workers.feed({used[i], j - i}, take);
        i = j;
    }
    workers.drain(take);
    progress.end();
}

void ImageCheck::fault(std::string text) {
    if (++bad_ <= kListedFaults) faults_.push_back(std::move(text));
}

std::string ImageCheck::summary() const {
    if (passed()) return std::to_string(checked_) + " blocks match their digests";
    return std::to_string(bad_) + " of " + std::to_string(checked_) +
           " blocks are missing or differ from their digests";
}

}  // namespace kpeer
