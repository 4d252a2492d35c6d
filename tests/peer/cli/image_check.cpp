#include "peer/cli/image_check.h"

#include "peer/backup_exchange.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace kpeer {

ImageCheck::ImageCheck(const fs::path& path, const Image& image, const RunSink& each) {
    const BlockFile file(path, BlockFile::Read);
    const uint64_t size = fs::file_size(path);
    const uint64_t blockSize = image.blockSize;
    const uint64_t inFile = size / blockSize;  // the whole blocks the file holds
    const std::vector<uint64_t> used = image.usedBlocks();
    for (std::size_t i = 0; i < used.size();) {
        std::size_t j = i + 1;
        while (j < used.size() && j - i < kRunBlocks && used[j] == used[j - 1] + 1) ++j;
        const uint64_t first = used[i], count = j - i;
        const uint64_t present = first < inFile ? std::min(count, inFile - first) : 0;
        const peer::Bytes data = present > 0 ? file.read(first * blockSize, present * blockSize) : peer::Bytes();
        for (uint64_t k = 0; k < count; ++k) {
            ++checked_;
            const uint64_t n = first + k;
            if (k >= present)
                fault("block " + std::to_string(n) + ": missing (" + path.string() + " ends at byte " +
                      std::to_string(size) + ")");
            else if (peer::md5(std::string_view(data).substr(k * blockSize, blockSize)) != image.digest(n))
                fault("block " + std::to_string(n) + ": digest differs");
        }
        if (each && present > 0) each(first, data);
        i = j;
    }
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
