#include "peer/cli/image_check.h"

#include "peer/backup_exchange.h"
#include "peer/cli/ordered_workers.h"
#include "peer/cli/progress.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kpeer {

namespace {

constexpr std::size_t kLongestRun = 256;  // blocks read at once

// Hands `each` the runs of contiguous blocks of `used` (ascending), at most
// `longest` long: their first block and count; stops when it returns false.
template <typename Each>
void eachRun(const std::vector<uint64_t>& used, std::size_t longest, const Each& each) {
    for (std::size_t i = 0; i < used.size();) {
        std::size_t j = i + 1;
        while (j < used.size() && j - i < longest && used[j] == used[j - 1] + 1) ++j;
        if (!each(used[i], uint64_t{j - i})) return;
        i = j;
    }
}

// The blocks of a run of `count` from `first` that a file of `size` bytes
// holds whole.
uint64_t presentOf(uint64_t size, uint64_t blockSize, uint64_t first, uint64_t count) {
    const uint64_t inFile = size / blockSize;
    return first < inFile ? std::min(count, inFile - first) : 0;
}

}  // namespace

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
    Run run;
    run.first = first;
    run.count = count;
    run.present = presentOf(size, blockSize, first, count);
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
    eachRun(used, kLongestRun, [&](uint64_t first, uint64_t count) {
        workers.feed({first, count}, take);
        return true;
    });
    workers.drain(take);
    progress.end();
}

namespace {

// passesEach for the images `group` of `images`, all of one block size.
void checkGroup(const std::string& what, const BlockFile& file, const std::vector<const Image*>& images,
                const std::vector<std::size_t>& group, std::vector<bool>& passes) {
    const uint32_t blockSize = images[group[0]]->blockSize;
    uint64_t count = 0;
    for (const std::size_t i : group) count = std::max(count, images[i]->blockCount);
    std::vector<uint64_t> used;
    for (uint64_t n = 0; n < count; ++n)
        if (std::any_of(group.begin(), group.end(), [&](std::size_t i) { return images[i]->inUse(n); }))
            used.push_back(n);
    const uint64_t size = file.size();
    using Span = std::pair<uint64_t, uint64_t>;  // first block, count
    using Failed = std::vector<bool>;            // by member of the group: a block of the span fails it
    Progress progress(what, used.size());
    OrderedWorkers<Span, Failed> workers(
        [&](Span& span) {
            const auto [first, length] = span;
            const uint64_t present = presentOf(size, blockSize, first, length);
            const peer::Bytes data = present > 0 ? file.read(first * blockSize, present * blockSize) : peer::Bytes();
            Failed failed(group.size(), false);
            for (uint64_t k = 0; k < length; ++k) {
                const peer::Bytes digest =
                    k < present ? peer::md5(std::string_view(data).substr(k * blockSize, blockSize)) : peer::Bytes();
                for (std::size_t g = 0; g < group.size(); ++g) {
                    const Image& image = *images[group[g]];
                    if (image.inUse(first + k) && (k >= present || digest != image.digest(first + k)))
                        failed[g] = true;
                }
            }
            return failed;
        },
        workerCount(), windowFor(workerCount()));
    const auto take = [&](Failed&& failed) {
        for (std::size_t g = 0; g < group.size(); ++g) passes[group[g]] = passes[group[g]] && !failed[g];
    };
    eachRun(used, kLongestRun, [&](uint64_t first, uint64_t length) {
        progress.add({length, 0, length * blockSize, 0});
        workers.feed({first, length}, take);
        // A file that passes none of them is known as soon as that shows.
        return std::any_of(group.begin(), group.end(), [&](std::size_t i) { return passes[i]; });
    });
    workers.drain(take);
    progress.end();
}

}  // namespace

std::vector<bool> passesEach(const std::string& what, const BlockFile& file, const std::vector<const Image*>& images) {
    std::vector<bool> passes(images.size(), true);
    std::map<uint32_t, std::vector<std::size_t>> bySize;
    for (std::size_t i = 0; i < images.size(); ++i) bySize[images[i]->blockSize].push_back(i);
    for (const auto& [blockSize, group] : bySize) checkGroup(what, file, images, group, passes);
    return passes;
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
