#include "peer/cli/replacement.h"

#include "peer/cli/image_check.h"
#include "peer/cli/image_lock.h"
#include "peer/cli/part_file.h"
#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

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

// A file by its device and inode.
using FileId = std::pair<uint64_t, uint64_t>;

// The file at `path` (a link is not followed); nothing when there is none.
std::optional<FileId> fileAt(const fs::path& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino};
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

// Why `path` cannot be removed; empty once it is gone.
std::string removalFailure(const fs::path& path) {
    return ::unlink(path.c_str()) != 0 && errno != ENOENT ? std::strerror(errno) : "";
}

void removeIfThere(const fs::path& path) {
    const std::string failure = removalFailure(path);
    if (!failure.empty()) throw peer::Error("cannot remove " + path.string() + ": " + failure);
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

// The files of a set by place, as errors name them.
const char* const kFileNames[kFiles] = {"image", ".map", ".sums", ".key", ".info"};

bool has(const Journal::Set& set, std::size_t i) { return i == 0 ? set.image : !set.sides[i - 1].empty(); }

// A set with an image and every side file: one that can stand whole.
bool wholeSet(const Journal::Set& set) {
    for (std::size_t i = 0; i < kFiles; ++i)
        if (!has(set, i)) return false;
    return true;
}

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
// new file by its content; each file (by inode) is read once, an image
// file checked against both sets at once.
class SetFinder {
public:
    SetFinder(const fs::path& image, const Places& places, const Journal& journal)
        : image_(image), p_(places), journal_(journal) {}

    // The names a file of place `i` may stand under: in place, aside, new.
    std::vector<fs::path> names(std::size_t i) const { return {p_.to[i], p_.aside[i], p_.from[i]}; }
    bool present(const fs::path& path) const { return fileAt(path).has_value(); }

    unsigned holds(const fs::path& path, std::size_t i) {
        const auto id = fileAt(path);
        if (!id) return 0;
        if (i == 0) return imageFinding(path, *id).holds;
        auto known = digests_.find(*id);
        if (known == digests_.end()) {
            const auto content = contentOf(path);
            known = digests_.emplace(*id, content ? std::optional(sha256Hex(*content)) : std::nullopt).first;
        }
        unsigned out = 0;
        if (known->second && journal_.old.sides[i - 1] == *known->second) out |= kOld;
        if (known->second && journal_.fresh.sides[i - 1] == *known->second) out |= kNew;
        return out;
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

    // What the file at `path`, of place `i`, is: "the old set's file", ...,
    // or why it could not be checked against a set.
    std::string describe(const fs::path& path, std::size_t i) {
        const unsigned found = holds(path, i);
        if (found == (kOld | kNew)) return "a file of both sets";
        if (found == kOld) return "the old set's file";
        if (found == kNew) return "the new set's file";
        if (i != 0) return "a file of neither set";
        const Finding& finding = imageFinding(path, *fileAt(path));
        if (finding.unchecked[0].empty() && finding.unchecked[1].empty()) return "a file of neither set";
        std::string out;
        for (const auto& [set, name, why] : {std::tuple{&journal_.old, "old", finding.unchecked[0]},
                                             std::tuple{&journal_.fresh, "new", finding.unchecked[1]}}) {
            if (!set->image) continue;
            out += out.empty() ? "" : ", and ";
            out += why.empty() ? std::string("not the ") + name + " set's file"
                               : std::string(out.empty() ? "a file that " : "") + "could not be checked against the " +
                                     name + " set (" + why + ")";
        }
        return out;
    }

private:
    // An image file's sets, and why it could not be checked against the
    // old set ([0]) or the new one ([1]).
    struct Finding {
        unsigned holds = 0;
        std::string unchecked[2];
    };

    const Finding& imageFinding(const fs::path& path, const FileId& id) {
        const auto known = images_.find(id);
        if (known != images_.end()) return known->second;
        Finding finding;
        std::vector<Image> sets;
        std::vector<unsigned> bits;
        for (const auto& [set, bit] : {std::pair{&journal_.old, kOld}, std::pair{&journal_.fresh, kNew}}) {
            if (!set->image) continue;
            std::string& why = finding.unchecked[bit == kOld ? 0 : 1];
            if (auto sides = sidesOf(bit, why)) {
                try {
                    sets.push_back(Image::parse(ImagePaths(image_), (*sides)[3], (*sides)[0], (*sides)[1], (*sides)[2]));
                    bits.push_back(bit);
                } catch (const peer::Error& e) {
                    why = e.what();
                }
            }
        }
        std::vector<const Image*> checked;
        for (const Image& set : sets) checked.push_back(&set);
        try {
            const std::vector<bool> passes =
                checked.empty() ? std::vector<bool>()
                                : passesEach("checking " + path.string(), BlockFile(path, BlockFile::Read), checked);
            for (std::size_t k = 0; k < passes.size(); ++k)
                if (passes[k]) finding.holds |= bits[k];
        } catch (const NotRegularFile&) {
            // It holds no set.
        } catch (const peer::Error& e) {
            for (const unsigned bit : bits) finding.unchecked[bit == kOld ? 0 : 1] = e.what();
        }
        return images_[id] = finding;
    }

    // The side files of the set `bit`, wherever they stand; nothing, with
    // `why` set, when one of them is at none of its names.
    std::optional<std::vector<peer::Bytes>> sidesOf(unsigned bit, std::string& why) {
        std::vector<peer::Bytes> sides;
        for (std::size_t i = 1; i < kFiles; ++i) {
            const auto at = find(i, bit);
            if (!at) {
                why = std::string("no file holds its ") + kFileNames[i];
                return std::nullopt;
            }
            sides.push_back(*contentOf(*at));
        }
        return sides;
    }

    fs::path image_;
    const Places& p_;
    const Journal& journal_;
    std::map<FileId, std::optional<std::string>> digests_;  // of side files
    std::map<FileId, Finding> images_;
};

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

// The plan for the set `target`: nothing, and `why`, when a file of it is
// not found, or a file it would move over or remove is not shown to be the
// journal's. A file is removed only when the set, whole, stands in place
// without it; a set that is not whole is put in place only by `undo` (the
// run putting back what it moved), which moves the new files in place back
// to the run's own names and removes nothing.
std::optional<Plan> planFor(SetFinder& finder, const Places& p, const Journal& journal, Target target, bool undo,
                            std::string& why) {
    const Journal::Set& set = target == Target::Old ? journal.old : journal.fresh;
    const unsigned bit = target == Target::Old ? kOld : kNew;
    const bool whole = wholeSet(set);
    Plan plan;
    for (std::size_t i = 0; i < kFiles; ++i) {
        std::optional<fs::path> source;
        if (has(set, i)) {
            source = finder.find(i, bit);
            if (!source) {
                why = std::string("no file holds its ") + kFileNames[i];
                return std::nullopt;
            }
            if (*source != p.to[i]) plan.moves.push_back({*source, p.to[i]});
        }
        for (const fs::path& path : finder.names(i)) {
            if (path == source || !finder.present(path)) continue;
            if (!finder.holds(path, i)) {
                why = path.string() + " is " + finder.describe(path, i);
                return std::nullopt;
            }
            // A file in place that the move replaces goes with it.
            if (path == p.to[i] && source) continue;
            if (whole) plan.removals.push_back(path);
            else if (undo && path == p.to[i] && !finder.present(p.from[i])) plan.moves.push_back({path, p.from[i]});
            else if (undo && path == p.to[i]) {
                why = path.string() + " cannot go back to " + p.from[i].string() + ", which is taken";
                return std::nullopt;
            }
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
                files += "; " + path.string() + " is " + (journal.legacy ? "there" : finder.describe(path, i));
    throw Unsettled(image.string() + ": a replacement by kpeer run " + journal.run.substr(1) + " was cut off, " +
                      why + ": nothing is changed" + files +
                      ". To settle it by hand, with no kpeer running: put the files of the set to keep under " +
                      image.string() + "'s names (" + image.string() + ".old" + journal.run +
                      "... hold the set before, " +
                      image.string() + ".part" + journal.run + "... the new one), move the others away, remove " +
                      image.string() + ".lock and check the image with kpeer verify");
}

// Puts the set the files show in place, or with `undo` the old set; the
// files that could not be removed after are the result's leftovers.
Settled settleWith(const fs::path& image, const Journal& journal, Renames& renames, bool undo) {
    const Places p(image, journal.run);
    SetFinder finder(image, p, journal);
    const std::string run = image.string() + ": a replacement by kpeer run " + journal.run.substr(1);
    bool left = false;  // a file of the run's own names is there
    for (std::size_t i = 0; i < kFiles; ++i) left = left || finder.present(p.from[i]) || finder.present(p.aside[i]);
    std::optional<Target> target;
    std::optional<Plan> plan;
    std::string oldWhy, newWhy;  // why each set cannot be put in place
    const bool oldWhole = wholeSet(journal.old);
    bool complete = !journal.legacy;
    if (!journal.legacy) {
        for (std::size_t i = 0; i < kFiles; ++i) complete = complete && finder.holds(p.to[i], i) & kNew;
        const std::vector<Target> order = undo       ? std::vector<Target>{Target::Old}
                                          : complete ? std::vector<Target>{Target::New}
                                          : oldWhole ? std::vector<Target>{Target::Old, Target::New}
                                                     : std::vector<Target>{Target::New};
        for (const Target t : order)
            if ((plan = planFor(finder, p, journal, t, undo, t == Target::Old ? oldWhy : newWhy))) {
                target = t;
                break;
            }
    }
    if (!plan) {
        // A journal none of whose run's files is left, beside a set that
        // is whole: the set was put there since, and stays as it is.
        if (!undo && !left && wholeInPlace(image))
            return {run + " was cut off, and no file of it is left; " + image.string() +
                        " as it stands is whole and is kept",
                    {}};
        refuse(image, journal, finder,
               journal.legacy ? "and its journal, of an earlier kpeer, does not show the files by their content"
               : undo || oldWhole
                   ? "and its files do not show a whole set to put in place (" +
                         (oldWhy.empty() ? "" : "the old set: " + oldWhy + (undo ? "" : "; ")) +
                         (undo ? "" : "the new set: " + newWhy) + ")"
                   : "there was no whole set before it, and its new set does not stand whole (" + newWhy + ")");
    }
    for (const auto& [from, to] : plan->moves) renames.rename(from, to);
    Settled out;
    const std::string again = "; " + image.string() + " stands whole, and the next kpeer to open it tries again";
    // An image file that stays keeps its side files (which come after it),
    // so that the next kpeer can still tell its set.
    std::set<const std::vector<fs::path>*> kept;
    for (const fs::path& path : plan->removals) {
        const std::vector<fs::path>* names = nullptr;
        for (const std::vector<fs::path>* run : {&p.from, &p.aside})
            if (std::find(run->begin(), run->end(), path) != run->end()) names = run;
        const std::string left = path.string() + " is left of the replacement by kpeer run " + journal.run.substr(1);
        if (names && kept.count(names)) {
            out.leftovers.push_back(left + " and stays beside " + names->front().string() +
                                    ", which could not be removed and is checked by it" + again);
            continue;
        }
        const std::string failure = removalFailure(path);
        if (failure.empty()) continue;
        if (names && path == names->front()) kept.insert(names);
        out.leftovers.push_back(left + " and stays: cannot remove it: " + failure + again);
    }
    syncDirectory(p.dir);
    if (complete) out.line = run + " was cut off once its new set was in place; the new set is kept";
    else if (*target == Target::Old) out.line = run + " was cut off; the old set is put back";
    else if (oldWhole)
        out.line = run + " was cut off, and the old set cannot be put back (" + oldWhy +
                   "); the new set is put in place";
    else out.line = run + " was cut off, and there was no whole set before; the new set is put in place";
    return out;
}

// Keeps the file at `path` reachable as `aside`: a link, or on a file
// system without hard links (exFAT, FAT) a rename, which leaves its place
// empty until the new file takes it. Test hook: KPEER_FAIL_LINK makes the
// link fail as there (EPERM).
void keepAside(const fs::path& path, const fs::path& aside, Renames& renames) {
    const bool failing = std::getenv("KPEER_FAIL_LINK") != nullptr;
    if (!failing && ::link(path.c_str(), aside.c_str()) == 0) return;
    const int error = failing ? EPERM : errno;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) return renames.rename(path, aside);
    throw peer::Error("cannot keep " + path.string() + " aside as " + aside.string() + ": " + std::strerror(error));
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
    set.image = fileAt(paths[0]).has_value();
    const auto info = contentOf(paths[kFiles - 1]);
    const std::vector<std::string> bound = info ? Image::boundDigests(*info) : std::vector<std::string>(3);
    for (std::size_t i = 1; i < kFiles; ++i) {
        if (!fileAt(paths[i])) continue;
        if (i < kFiles - 1 && !bound[i - 1].empty()) set.sides[i - 1] = bound[i - 1];
        else if (const auto content = contentOf(paths[i])) set.sides[i - 1] = sha256Hex(*content);
    }
    return set;
}

}  // namespace

Settled settle(const fs::path& image, const Journal& journal) {
    Renames renames;
    return settleWith(image, journal, renames, false);
}

void replaceSet(const fs::path& image, const std::string& run, const ImageLock& lock) {
    const Places p(image, run);
    for (const fs::path& path : p.from)
        if (!fileAt(path)) throw peer::Error(path.string() + " is gone; " + image.string() + " is as it was");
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
        Settled undone;
        try {
            undone = settleWith(image, journal, renames, true);
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + e.what() + "; " + image.string() +
                              " is not whole, the old files are under " + image.string() + ".old" + run +
                              "; the next kpeer to open it puts them back");
        }
        // Files that stay are the journal's to name: it is kept.
        std::string stays;
        for (const std::string& line : undone.leftovers) stays += "; " + line;
        if (!stays.empty()) throw peer::Error(failure + "; " + image.string() + " is as it was" + stays);
        try {
            lock.record("");
        } catch (const std::exception& e) {
            throw peer::Error(failure + "; " + image.string() + " is as it was; " + e.what());
        }
        throw peer::Error(failure + "; " + image.string() + " is as it was");
    };
    // The old files stay reachable under names of this run's own.
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!fileAt(p.to[i])) continue;
        try {
            keepAside(p.to[i], p.aside[i], renames);
        } catch (const peer::Error& e) {
            undo(e.what());
        }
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
