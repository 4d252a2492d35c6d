#include "peer/cli/replacement.h"

#include "peer/cli/image_check.h"
#include "peer/cli/image_lock.h"
#include "peer/cli/part_file.h"
#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

}  // namespace

void syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw peer::Error("cannot write " + dir.string() + ": " + std::strerror(error));
}

namespace {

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

constexpr const char* kJournalStart = "kpeer replacement ";
constexpr const char* kVersion = "2 ";
constexpr const char* kJournalEnd = "end";
constexpr const char* kRunStart = "kpeer run ";

std::string setText(const Journal::Set& set) {
    std::string out = set.image ? "+" : "-";
    for (const std::string& digest : set.sides) out += " " + (digest.empty() ? "-" : digest);
    return out;
}

bool parseSet(const std::string& line, const std::string& name, Journal::Set& set) {
    std::istringstream fields(line);
    std::string word, image;
    if (!(fields >> word >> image) || word != name || (image != "+" && image != "-")) return false;
    set.image = image == "+";
    for (std::string& digest : set.sides) {
        if (!(fields >> digest)) return false;
        if (digest == "-") digest.clear();
    }
    return !(fields >> word);
}

// An earlier kpeer's journal: five lines of inodes.
bool parseLegacy(std::istringstream& in) {
    std::size_t entries = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == kJournalEnd) return entries == kFiles;
        std::istringstream fields(line);
        uint64_t fresh = 0;
        std::string old;
        if (!(fields >> fresh >> old)) return false;
        ++entries;
    }
    return false;
}

}  // namespace

std::string Journal::text() const {
    return kJournalStart + std::string(kVersion) + run + "\nnew " + setText(fresh) + "\nold " + setText(old) + "\n" +
           kJournalEnd + "\n";
}

std::optional<Journal> Journal::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    Journal journal;
    if (!std::getline(in, line) || line.rfind(kJournalStart, 0) != 0) return std::nullopt;
    line = line.substr(std::strlen(kJournalStart));
    if (line.rfind(kVersion, 0) != 0) {
        journal.run = line;
        journal.legacy = true;
        if (!temporaryOf("I", "I.part" + journal.run) || !parseLegacy(in)) return std::nullopt;
        return journal;
    }
    journal.run = line.substr(std::strlen(kVersion));
    std::string fresh, old, end;
    if (!temporaryOf("I", "I.part" + journal.run) || !std::getline(in, fresh) || !std::getline(in, old) ||
        !std::getline(in, end) || end != kJournalEnd || !parseSet(fresh, "new", journal.fresh) ||
        !parseSet(old, "old", journal.old))
        return std::nullopt;
    return journal;
}

std::string runRecord(const std::string& run) { return kRunStart + run + "\n"; }

std::string recordedRun(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    std::string run;
    if (line.rfind(kRunStart, 0) == 0) run = line.substr(std::strlen(kRunStart));
    else if (line.rfind(kJournalStart + std::string(kVersion), 0) == 0)
        run = line.substr(std::strlen(kJournalStart) + std::strlen(kVersion));
    else if (line.rfind(kJournalStart, 0) == 0) run = line.substr(std::strlen(kJournalStart));
    return temporaryOf("I", "I.part" + run) ? run : "";
}

namespace {

// Which set a file holds, by content: bits of kOld and kNew.
constexpr unsigned kOld = 1, kNew = 2;

bool has(const Journal::Set& set, std::size_t i) { return i == 0 ? set.image : !set.sides[i - 1].empty(); }

// The whole of a file, or nothing when there is none; a file that is not
// a regular file is read as empty (it holds no set).
std::optional<peer::Bytes> contentOf(const fs::path& path) {
    try {
        const int fd = openRegularFile(path, O_RDONLY);
        if (fd < 0) {
            if (errno == ENOENT) return std::nullopt;
            throw peer::Error("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        ::close(fd);
        return BlockFile(path, BlockFile::Read).readAll();
    } catch (const NotRegularFile&) {
        return peer::Bytes();
    }
}

// The files at a replacement's names, each taken as the journal's old or
// new file by its content, read once.
class SetFinder {
public:
    SetFinder(const fs::path& image, const Places& places, const Journal& journal)
        : image_(image), p_(places), journal_(journal) {}

    // The names a file of place `i` may stand under: in place, aside, new.
    std::vector<fs::path> names(std::size_t i) const { return {p_.to[i], p_.aside[i], p_.from[i]}; }
    bool present(const fs::path& path) const { return inodeAt(path).has_value(); }

    unsigned holds(const fs::path& path, std::size_t i) {
        const auto known = holds_.find(path);
        if (known != holds_.end()) return known->second;
        unsigned out = 0;
        if (i == 0) {
            if (present(path))
                for (const auto& [set, bit] : {std::pair{&journal_.old, kOld}, std::pair{&journal_.fresh, kNew}})
                    if (set->image && imageHolds(path, bit)) out |= bit;
        } else if (const auto content = contentOf(path)) {
            const std::string digest = sha256Hex(*content);
            if (journal_.old.sides[i - 1] == digest) out |= kOld;
            if (journal_.fresh.sides[i - 1] == digest) out |= kNew;
        }
        return holds_[path] = out;
    }

    // The name among `names(i)` that holds the set `bit`, one that holds
    // that set alone first.
    std::optional<fs::path> find(std::size_t i, unsigned bit) {
        std::optional<fs::path> both;
        for (const fs::path& path : names(i)) {
            const unsigned found = present(path) ? holds(path, i) : 0;
            if (found == bit) return path;
            if (found & bit && !both) both = path;
        }
        return both;
    }

private:
    // Whether the image file at `path` passes its check against the side
    // files of `set`, wherever they stand.
    bool imageHolds(const fs::path& path, unsigned bit) {
        std::vector<peer::Bytes> sides;
        for (std::size_t i = 1; i < kFiles; ++i) {
            const auto at = find(i, bit);
            if (!at) return false;
            sides.push_back(*contentOf(*at));
        }
        try {
            const Image image = Image::parse(ImagePaths(image_), sides[3], sides[0], sides[1], sides[2]);
            return ImageCheck("checking " + path.string(), BlockFile(path, BlockFile::Read), image).passed();
        } catch (const peer::Error&) {
            return false;
        }
    }

    fs::path image_;
    const Places& p_;
    const Journal& journal_;
    std::map<fs::path, unsigned> holds_;
};

std::string setName(unsigned holds) {
    if (holds == (kOld | kNew)) return "a file of both sets";
    if (holds == kOld) return "the old set's file";
    if (holds == kNew) return "the new set's file";
    return "a file of neither set";
}

// Whether the set in place at `image` is whole on its own: bound side
// files and every block matching.
bool wholeInPlace(const fs::path& image) {
    try {
        const SideFiles files{ImagePaths(image)};
        const Image loaded = Image::load(image, files);
        return loaded.bound() &&
               ImageCheck("checking " + image.string(), BlockFile(image, BlockFile::Read), loaded).passed();
    } catch (const peer::Error&) {
        return false;
    }
}

enum class Target { Old, New };

// The moves and removals that put a set in place.
struct Plan {
    std::vector<std::pair<fs::path, fs::path>> moves;
    std::vector<fs::path> removals;
};

// The plan for the set `target`: nothing when a file of it is not found,
// or a file it would move over or remove is not shown to be the journal's.
std::optional<Plan> planFor(SetFinder& finder, const Places& p, const Journal& journal, Target target) {
    const Journal::Set& set = target == Target::Old ? journal.old : journal.fresh;
    const unsigned bit = target == Target::Old ? kOld : kNew;
    Plan plan;
    for (std::size_t i = 0; i < kFiles; ++i) {
        std::optional<fs::path> source;
        if (has(set, i)) {
            source = finder.find(i, bit);
            if (!source) return std::nullopt;
            if (*source != p.to[i]) plan.moves.push_back({*source, p.to[i]});
        }
        for (const fs::path& path : finder.names(i)) {
            if (path == source || !finder.present(path)) continue;
            if (!finder.holds(path, i)) return std::nullopt;
            // A file in place that the move replaces goes with it.
            if (!(path == p.to[i] && source)) plan.removals.push_back(path);
        }
    }
    return plan;
}

// The error that changes nothing: each file of the run's names and the
// set it holds, and what the operator can do.
[[noreturn]] void refuse(const fs::path& image, const Journal& journal, SetFinder& finder, const std::string& why) {
    std::string files;
    for (std::size_t i = 0; i < kFiles; ++i)
        for (const fs::path& path : finder.names(i))
            if (finder.present(path))
                files += "; " + path.string() + " is " + (journal.legacy ? "there" : setName(finder.holds(path, i)));
    throw Unsettled(image.string() + ": a replacement by kpeer run " + journal.run.substr(1) + " was cut off, " +
                      why + ": nothing is changed" + files +
                      ". To settle it by hand, with no kpeer running: put the files of the set to keep under " +
                      image.string() + "'s names (" + image.string() + ".old" + journal.run +
                      "... hold the set before, " +
                      image.string() + ".part" + journal.run + "... the new one), move the others away, remove " +
                      image.string() + ".lock and check the image with kpeer verify");
}

std::string settleWith(const fs::path& image, const Journal& journal, Renames& renames,
                       std::optional<Target> forced) {
    const Places p(image, journal.run);
    SetFinder finder(image, p, journal);
    const std::string run = image.string() + ": a replacement by kpeer run " + journal.run.substr(1);
    bool left = false;  // a file of the run's own names is there
    for (std::size_t i = 0; i < kFiles; ++i) left = left || finder.present(p.from[i]) || finder.present(p.aside[i]);
    std::optional<Target> target = forced;
    std::optional<Plan> plan;
    bool complete = !journal.legacy;
    if (!journal.legacy) {
        for (std::size_t i = 0; i < kFiles; ++i) complete = complete && finder.holds(p.to[i], i) & kNew;
        const bool oldWhole = journal.old.image && has(journal.old, kFiles - 1);
        if (complete) target = Target::New;
        const std::vector<Target> order = target  ? std::vector<Target>{*target}
                                          : oldWhole ? std::vector<Target>{Target::Old, Target::New}
                                                     : std::vector<Target>{Target::New, Target::Old};
        for (const Target t : order)
            if ((plan = planFor(finder, p, journal, t))) {
                target = t;
                break;
            }
    }
    if (!plan) {
        // A journal none of whose run's files is left, beside a set that
        // is whole: the set was put there since, and stays as it is.
        if (!forced && !left && wholeInPlace(image))
            return run + " was cut off, and no file of it is left; " + image.string() +
                   " as it stands is whole and is kept";
        refuse(image, journal, finder,
               journal.legacy ? "and its journal, of an earlier kpeer, does not show the files by their content"
                              : "and its files do not show a whole set to put in place");
    }
    for (const auto& [from, to] : plan->moves) renames.rename(from, to);
    for (const fs::path& path : plan->removals) removeIfThere(path);
    syncDirectory(p.dir);
    if (complete) return run + " was cut off once its new set was in place; the new set is kept";
    if (*target == Target::New)
        return run + " was cut off, and there was no whole set before; the new set is put in place";
    return run + " was cut off; the old set is put back";
}

// The names of the run's own files, once its new set is in place.
void removeRunNames(const Places& p) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        removeIfThere(p.from[i]);
        removeIfThere(p.aside[i]);
    }
    syncDirectory(p.dir);
}

// The set at `paths` as a journal shows it: the side files' digests from
// the .info that binds them, or their own.
Journal::Set setAt(const std::vector<fs::path>& paths) {
    Journal::Set set;
    set.image = inodeAt(paths[0]).has_value();
    const auto info = contentOf(paths[kFiles - 1]);
    const std::vector<std::string> bound = info ? Image::boundDigests(*info) : std::vector<std::string>(3);
    for (std::size_t i = 1; i < kFiles; ++i) {
        if (!inodeAt(paths[i])) continue;
        if (i < kFiles - 1 && !bound[i - 1].empty()) set.sides[i - 1] = bound[i - 1];
        else if (const auto content = contentOf(paths[i])) set.sides[i - 1] = sha256Hex(*content);
    }
    return set;
}

}  // namespace

std::string settle(const fs::path& image, const Journal& journal) {
    Renames renames;
    return settleWith(image, journal, renames, std::nullopt);
}

void replaceSet(const fs::path& image, const std::string& run, const ImageLock& lock) {
    const Places p(image, run);
    for (const fs::path& path : p.from)
        if (!inodeAt(path)) throw peer::Error(path.string() + " is gone; " + image.string() + " is as it was");
    const Journal journal{run, setAt(p.from), setAt(p.to)};
    try {
        lock.record(journal.text());
    } catch (const std::exception& e) {
        // Nothing has moved: a journal left whole settles as a replacement
        // cut off before its first rename.
        throw peer::Error(std::string(e.what()) + "; " + image.string() + " is as it was");
    }
    Renames renames;
    // Once the journal is there, a failure is settled as the next kpeer
    // would settle it, putting the old set back; what cannot be, the next
    // kpeer settles.
    const auto undo = [&](const std::string& failure) {
        try {
            settleWith(image, journal, renames, Target::Old);
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + e.what() + "; " + image.string() +
                              " is not whole, the old files are under " + image.string() + ".old" + run +
                              "; the next kpeer to open it puts them back");
        }
        try {
            lock.record("");
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + image.string() + " is as it was; " + e.what());
        }
        throw peer::Error(failure + "; " + image.string() + " is as it was");
    };
    // The old files stay reachable under names of this run's own.
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!inodeAt(p.to[i]) || ::link(p.to[i].c_str(), p.aside[i].c_str()) == 0) continue;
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
    try {
        removeRunNames(p);
        lock.record("");
    } catch (const std::exception& e) {
        throw peer::Error("the new set of " + image.string() + " is in place and whole, but its clean-up failed: " +
                          e.what() + "; the next kpeer to open " + image.string() + " finishes it");
    }
}

void removeDeadRunFiles(const fs::path& image, const std::string& dead, const std::string& command) {
    const fs::path dir = image.has_parent_path() ? image.parent_path() : fs::path(".");
    const std::string base = image.filename().string();
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const auto temporary = temporaryOf(base, name);
        if (!temporary || temporary->run == runSuffix()) continue;
        struct stat st = {};
        const fs::path path = dir / name;
        if (temporary->run == dead && temporary->kind == ".part" && ::lstat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            removeIfThere(path);
        else
            std::cerr << command << ": " << path.string()
                      << " is named as a temporary file of kpeer's, but no run of kpeer left it there: it is left "
                         "alone\n";
    }
}

}  // namespace kpeer
