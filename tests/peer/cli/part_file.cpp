#include "peer/cli/part_file.h"

#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

namespace kpeer {

namespace {

void syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw peer::Error("cannot write " + dir.string() + ": " + std::strerror(error));
}

// The renames of one replacement, counted from 1. KPEER_FAIL_RENAME (a
// test hook: numbers separated by commas) makes those renames fail with
// EIO.
class Renames {
public:
    Renames() {
        if (const char* list = std::getenv("KPEER_FAIL_RENAME")) {
            std::istringstream in(list);
            for (std::string n; std::getline(in, n, ',');) failing_.insert(std::strtoul(n.c_str(), nullptr, 10));
        }
    }
    // 0 when done, the error number otherwise.
    int rename(const fs::path& from, const fs::path& to) {
        if (failing_.count(++count_)) return EIO;
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

private:
    std::set<unsigned long> failing_;
    unsigned long count_ = 0;
};

std::string renameError(const fs::path& from, const fs::path& to, int error) {
    return "cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(error);
}

}  // namespace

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
    cleanup_.emplace(paths_.all(), "");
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
    const std::vector<fs::path> from = paths_.all(), to = ImagePaths(image).all(),
                                aside = ImagePaths(image.string() + ".old" + runSuffix()).all();
    const fs::path dir = image.has_parent_path() ? image.parent_path() : fs::path(".");
    const std::size_t n = from.size();
    std::vector<bool> had(n, false);
    boost::system::error_code ignored;
    const auto dropAside = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (had[i]) fs::remove(aside[i], ignored);
    };
    // The old files stay reachable under names of this run's own.
    for (std::size_t i = 0; i < n; ++i) {
        if (::link(to[i].c_str(), aside[i].c_str()) == 0) {
            had[i] = true;
        } else if (errno != ENOENT) {
            const int error = errno;
            dropAside();
            throw peer::Error("cannot keep " + to[i].string() + " aside as " + aside[i].string() + ": " +
                              std::strerror(error) + "; " + image.string() + " is as it was");
        }
    }
    Renames renames;
    for (std::size_t i = 0; i < n; ++i) {
        const int error = renames.rename(from[i], to[i]);
        if (error == 0) continue;
        const std::string failure = renameError(from[i], to[i], error);
        // Back to the old set: the old files return, new ones without an
        // old one go.
        std::string unrestored;
        for (std::size_t j = 0; j < i; ++j) {
            if (had[j]) {
                if (const int back = renames.rename(aside[j], to[j]))
                    unrestored += "; " + renameError(aside[j], to[j], back);
            } else if (::unlink(to[j].c_str()) != 0) {
                unrestored += "; cannot remove " + to[j].string() + ": " + std::strerror(errno);
            }
        }
        if (unrestored.empty()) {
            dropAside();
            syncDirectory(dir);
            throw peer::Error(failure + "; " + image.string() + " is as it was");
        }
        // Whatever could not be put back stays aside for the operator.
        throw peer::Error(failure + unrestored + "; " + image.string() + " is not whole, the old files are under " +
                          image.string() + ".old" + runSuffix());
    }
    dropAside();
    syncDirectory(dir);
    cleanup_.reset();
}

}  // namespace kpeer
