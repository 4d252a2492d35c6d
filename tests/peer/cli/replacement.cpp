#include "peer/cli/replacement.h"

#include "peer/cli/image_lock.h"
#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace kpeer {

namespace {

constexpr std::size_t kFiles = 5;  // ImagePaths::all()

// The places of a replacement: where the files go, the new files, and the
// names the old ones are kept under meanwhile.
struct Places {
    Places(const fs::path& image, const std::string& run)
        : to(ImagePaths(image).all()),
          from(ImagePaths(image.string() + ".part" + run).all()),
          aside(ImagePaths(image.string() + ".old" + run).all()),
          dir(image.has_parent_path() ? image.parent_path() : fs::path(".")) {}
    std::vector<fs::path> to, from, aside;
    fs::path dir;
};

// The inode at `path` (a link is not followed); nothing when there is none.
std::optional<uint64_t> inodeAt(const fs::path& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0) return uint64_t{st.st_ino};
    if (errno == ENOENT) return std::nullopt;
    throw peer::Error("cannot read " + path.string() + ": " + std::strerror(errno));
}

void syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw peer::Error("cannot write " + dir.string() + ": " + std::strerror(error));
}

void removeIfThere(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw peer::Error("cannot remove " + path.string() + ": " + std::strerror(errno));
}

// The numbers in the test hook `name` (separated by commas).
std::set<unsigned long> hookNumbers(const char* name) {
    std::set<unsigned long> out;
    if (const char* list = std::getenv(name)) {
        std::istringstream in(list);
        for (std::string n; std::getline(in, n, ',');) out.insert(std::strtoul(n.c_str(), nullptr, 10));
    }
    return out;
}

// The renames of one replacement or of its settling, counted from 1. Test
// hooks: KPEER_FAIL_RENAME=N[,N...] makes those renames fail with EIO;
// KPEER_KILL_RENAME=N kills kpeer (SIGKILL) once N renames are done (0:
// before the first).
class Renames {
public:
    Renames() : failing_(hookNumbers("KPEER_FAIL_RENAME")), killing_(hookNumbers("KPEER_KILL_RENAME")) {}
    void rename(const fs::path& from, const fs::path& to) {
        killAt(count_);
        const int error = failing_.count(++count_) ? EIO : std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        killAt(count_);
        if (error)
            throw peer::Error("cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(error));
    }

private:
    void killAt(unsigned long done) const {
        if (killing_.count(done)) ::raise(SIGKILL);
    }
    std::set<unsigned long> failing_, killing_;
    unsigned long count_ = 0;
};

// Whether `run` is a run's suffix (runSuffix): "." digits "-" 16 hex digits.
bool isRun(const std::string& run) {
    const std::size_t dash = run.find('-');
    if (run.size() < 3 || run[0] != '.' || dash == std::string::npos || dash == 1 || run.size() - dash - 1 != 16)
        return false;
    for (std::size_t i = 1; i < run.size(); ++i)
        if (i != dash && !(i < dash ? std::isdigit(static_cast<unsigned char>(run[i]))
                                    : std::isxdigit(static_cast<unsigned char>(run[i]))))
            return false;
    return true;
}

constexpr const char* kJournalStart = "kpeer replacement ";
constexpr const char* kJournalEnd = "end";

}  // namespace

std::string Journal::text() const {
    std::ostringstream out;
    out << kJournalStart << run << "\n";
    for (const Entry& e : entries) out << e.fresh << " " << (e.old ? std::to_string(*e.old) : "-") << "\n";
    out << kJournalEnd << "\n";
    return out.str();
}

std::optional<Journal> Journal::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    Journal journal;
    if (!std::getline(in, line) || line.rfind(kJournalStart, 0) != 0) return std::nullopt;
    journal.run = line.substr(std::strlen(kJournalStart));
    if (!isRun(journal.run)) return std::nullopt;
    while (std::getline(in, line) && line != kJournalEnd) {
        std::istringstream fields(line);
        Entry e;
        std::string old;
        if (!(fields >> e.fresh >> old)) return std::nullopt;
        if (old != "-") {
            try {
                e.old = std::stoull(old);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        journal.entries.push_back(e);
    }
    if (line != kJournalEnd || journal.entries.size() != kFiles) return std::nullopt;
    return journal;
}

namespace {

// Puts the old files back unless every new one is in place: whether it
// was.
bool putBack(const Places& p, const Journal& journal, Renames& renames) {
    std::vector<bool> moved(kFiles);
    bool complete = true;
    for (std::size_t i = 0; i < kFiles; ++i) {
        moved[i] = inodeAt(p.to[i]) == journal.entries[i].fresh;
        complete = complete && moved[i];
    }
    for (std::size_t i = 0; i < kFiles && !complete; ++i) {
        if (!moved[i]) continue;
        const auto& old = journal.entries[i].old;
        if (!old) removeIfThere(p.to[i]);
        else if (inodeAt(p.aside[i]) == old) renames.rename(p.aside[i], p.to[i]);
        else throw peer::Error("cannot put " + p.to[i].string() + " back: " + p.aside[i].string() +
                               " is not the file kept aside");
    }
    return complete;
}

// Removes what is left of the run: new files not in place, files aside.
void removeRunFiles(const Places& p) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        removeIfThere(p.from[i]);
        removeIfThere(p.aside[i]);
    }
    syncDirectory(p.dir);
}

std::string settleWith(const fs::path& image, const Journal& journal, Renames& renames) {
    const Places p(image, journal.run);
    const bool complete = putBack(p, journal, renames);
    removeRunFiles(p);
    const std::string run = image.string() + ": a replacement by kpeer run " + journal.run.substr(1);
    return complete ? run + " was cut off once its new set was in place; the new set is kept"
                    : run + " was cut off; the old set is put back";
}

}  // namespace

std::string settle(const fs::path& image, const Journal& journal) {
    Renames renames;
    return settleWith(image, journal, renames);
}

void replaceSet(const fs::path& image, const std::string& run, const ImageLock& lock) {
    const Places p(image, run);
    Journal journal{run, {}};
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto fresh = inodeAt(p.from[i]);
        if (!fresh) throw peer::Error(p.from[i].string() + " is gone; " + image.string() + " is as it was");
        journal.entries.push_back({*fresh, inodeAt(p.to[i])});
    }
    try {
        lock.record(journal.text());
    } catch (const std::exception& e) {
        // Nothing has moved: a journal left whole settles as a replacement
        // cut off before its first rename.
        throw peer::Error(std::string(e.what()) + "; " + image.string() + " is as it was");
    }
    Renames renames;
    // Once the journal is there, a failure is settled as the next kpeer
    // would settle it; what cannot be, the next kpeer settles.
    const auto undo = [&](const std::string& failure) {
        try {
            putBack(p, journal, renames);
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + e.what() + "; " + image.string() +
                              " is not whole, the old files are under " + image.string() + ".old" + run +
                              "; the next kpeer to open it puts them back");
        }
        try {
            removeRunFiles(p);
            lock.record("");
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + image.string() + " is as it was; " + e.what());
        }
        throw peer::Error(failure + "; " + image.string() + " is as it was");
    };
    // The old files stay reachable under names of this run's own.
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!journal.entries[i].old || ::link(p.to[i].c_str(), p.aside[i].c_str()) == 0) continue;
        const int error = errno;
        undo("cannot keep " + p.to[i].string() + " aside as " + p.aside[i].string() + ": " + std::strerror(error));
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        try {
            renames.rename(p.from[i], p.to[i]);
        } catch (const peer::Error& e) {
            undo(e.what());
        }
    }
    removeRunFiles(p);
    lock.record("");
    removeDeadRunFiles(image, true);
}

void removeDeadRunFiles(const fs::path& image, bool replaced) {
    const fs::path dir = image.has_parent_path() ? image.parent_path() : fs::path(".");
    const std::string base = image.filename().string();
    const std::vector<fs::path> places = ImagePaths(image).all();
    const std::vector<std::string> sides = {"", ".map", ".sums", ".key", ".info"};  // as in ImagePaths::all()
    std::vector<fs::path> dead;
    // The files aside by run, and the runs with one that is not a link of
    // the file in place: all of theirs are kept until the image is replaced.
    std::map<std::string, std::vector<fs::path>> aside;
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        for (const std::string kind : {".part", ".old"}) {
            if (name.rfind(base + kind + ".", 0) != 0) continue;
            const std::string rest = name.substr(base.size() + kind.size());  // ".RUN" and the side
            const std::size_t side = rest.find('.', 1);
            const std::string run = rest.substr(0, side);
            const std::string suffix = side == std::string::npos ? "" : rest.substr(side);
            std::size_t i = 0;
            while (i < sides.size() && sides[i] != suffix) ++i;
            if (!isRun(run) || i == sides.size()) continue;
            const fs::path path = dir / name;
            if (kind == ".part") {
                dead.push_back(path);
                continue;
            }
            aside[run].push_back(path);
            if (!replaced && inodeAt(path) != inodeAt(places[i])) kept.insert(run);
        }
    }
    for (const auto& [run, paths] : aside)
        if (!kept.count(run)) dead.insert(dead.end(), paths.begin(), paths.end());
    for (const fs::path& path : dead) removeIfThere(path);
}

}  // namespace kpeer
