#include "peer/cli/image_check.h"

#include "peer/backup_exchange.h"

#include <boost/filesystem/operations.hpp>

namespace kpeer {

ImageCheck::ImageCheck(const fs::path& path, const Image& image) {
    const BlockFile file(path, BlockFile::Read);
    const uint64_t size = fs::file_size(path);
    for (uint64_t n : image.usedBlocks()) {
        ++checked_;
        if ((n + 1) * image.blockSize > size)
            fault("block " + std::to_string(n) + ": missing (" + path.string() + " ends at byte " +
                  std::to_string(size) + ")");
        else if (peer::md5(file.read(n * image.blockSize, image.blockSize)) != image.digest(n))
            fault("block " + std::to_string(n) + ": digest differs");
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
