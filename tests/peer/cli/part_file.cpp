/*
 * Names and manages a backup's temporary files. runSuffix fixes one run tag per process, and
 * temporaryOf and isTemporaryName recognise names built with any such tag. PartFile owns this
 * run's IMAGE.part.RUN set and removes it on destruction unless moveTo has put it in place or a
 * journal names it. moveTo does its work under the lock's exclusive set hold.
 */
#include "peer/cli/part_file.h"

#include "peer/cli/replacement.h"
#include "peer/run_tag.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>

namespace kpeer {

namespace {

// Whether `run` is of runSuffix's form: "." digits "-" 16 hex digits.
bool isRun(const std::string& run) {
    // For example, ".12-" followed by 16 hex digits passes: the dash is at 3 with exactly 16
    // characters after it. A string starting ".-" fails because the dash sits at 1, leaving no
    // digits before it.
    const std::size_t dash = run.find('-');
    if (run.size() < 3 || run[0] != '.' || dash == std::string::npos || dash == 1 || run.size() - dash - 1 != 16)
        return false;
    for (std::size_t i = 1; i < run.size(); ++i)
        if (i != dash && !(i < dash ? std::isdigit(static_cast<unsigned char>(run[i]))
                                    : std::isxdigit(static_cast<unsigned char>(run[i]))))
            return false;
    return true;
}

}  // namespace

std::optional<TemporaryName> temporaryOf(const std::string& base, const std::string& name) {
    for (const std::string kind : {".part", ".old"}) {
        if (base.empty() || name.rfind(base + kind + ".", 0) != 0) continue;
        // For base "img" and name "img.part.12-" + 16 hex + ".map", rest is ".12-...map"; the
        // search from 1 skips rest's leading dot, so run is ".12-..." and suffix is ".map".
        const std::string rest = name.substr(base.size() + kind.size());  // ".RUN" and the suffix
        const std::size_t side = rest.find('.', 1);
        TemporaryName found{kind, rest.substr(0, side), side == std::string::npos ? "" : rest.substr(side)};
        for (const std::string suffix : {"", ".map", ".sums", ".key", ".info", ".lock"})
            if (found.suffix == suffix && isRun(found.run)) return found;
    }
    return std::nullopt;
}

bool isTemporaryName(const fs::path& path) {
    const std::string name = path.filename().string();
    // Every occurrence of .part. or .old. is tried as the split point, because the image's own
    // name may itself contain either.
    for (const std::string kind : {".part.", ".old."})
        for (std::size_t at = name.find(kind); at != std::string::npos; at = name.find(kind, at + 1))
            if (temporaryOf(name.substr(0, at), name)) return true;
    return false;
}

const std::string& runSuffix() {
    static const std::string suffix = peer::newRunTag();
    return suffix;
}

PartFile::PartFile(const fs::path& image)
    : paths_(image.string() + ".part" + runSuffix()),
      note_(image.string() + " is as it was", paths_.image.string(), "the new " + image.string()) {
    cleanup_.emplace(paths_.all(), "kpeer: backup interrupted: " + image.string() + " is as it was\n");
}

PartFile::~PartFile() {
    // cleanup_ is reset once the set is in place or a journal names it, so the files are removed
    // here only in the other cases.
    if (!cleanup_) return;
    boost::system::error_code ignored;
    for (const fs::path& p : paths_.all()) fs::remove(p, ignored);
    cleanup_.reset();
}

void PartFile::moveTo(const fs::path& image, const ImageLock& lock) {
    // A signal while readers keep the set still removes this run's files.
    const LockHold set = lock.replacing();
    cleanup_->defer();
    // What a failure of the replacement leaves, its error tells.
    note_.set("");
    try {
        replaceSet(image, runSuffix(), lock);
    } catch (...) {
        // The files a journal names are left for the next kpeer to settle.
        if (lock.pending()) cleanup_.reset();
        throw;
    }
    cleanup_->setLine("kpeer: backup interrupted once " + image.string() + " was in place: the new image stands\n");
    cleanup_.reset();
    note_.set("the new image " + image.string() + " stands");
}

}  // namespace kpeer
