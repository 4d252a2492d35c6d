#include "peer/cli/part_file.h"

#include "peer/cli/replacement.h"
#include "peer/run_tag.h"

#include <boost/filesystem/operations.hpp>

namespace kpeer {

const std::string& runSuffix() {
    static const std::string suffix = peer::newRunTag();
    return suffix;
}

PartFile::PartFile(const fs::path& image) : paths_(image.string() + ".part" + runSuffix()) {
    cleanup_.emplace(paths_.all(), "kpeer: backup interrupted: " + image.string() + " is as it was\n");
}

PartFile::~PartFile() {
    if (!cleanup_) return;
    boost::system::error_code ignored;
    for (const fs::path& p : paths_.all()) fs::remove(p, ignored);
    cleanup_.reset();
}

void PartFile::moveTo(const fs::path& image, const ImageLock& lock) {
    // A signal while readers keep the set still removes this run's files.
    const LockHold set = lock.replacing();
    cleanup_->defer();
    replaceSet(image, runSuffix(), lock);
    cleanup_->setLine("kpeer: backup interrupted once " + image.string() + " was in place: the new image stands\n");
    cleanup_.reset();
}

}  // namespace kpeer
