#include "peer/cli/part_file.h"

#include "peer/cli/replacement.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cstdio>
#include <random>

namespace kpeer {

const std::string& runSuffix() {
    static const std::string suffix = [] {
        std::random_device random;
        const uint64_t tag = uint64_t{random()} << 32 | random();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
        return "." + std::to_string(::getpid()) + "-" + hex;
    }();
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
