/*
 * Checks the names a command is about to write, and writes its files whole. checkOutputName
 * refuses a name that looks temporary, belongs to an image, is a link or not a regular file, is an
 * image, or holds content its kind does not show, and returns whether a file is to be replaced.
 * writeOutputFiles checks every name, writes each file under FILE.part.RUN, renames them all into
 * place and then syncs their directories.
 */
#include "peer/cli/output_file.h"

#include "peer/cli/arguments.h"
#include "peer/cli/image.h"
#include "peer/cli/part_file.h"
#include "peer/cli/replacement.h"
#include "peer/cli/signal_cleanup.h"
#include "peer/errors.h"
#include "peer/server_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace kpeer {

namespace {

// Whether anything is at `path`, a link not followed.
bool isThere(const fs::path& path) {
    // lstat also succeeds on a dangling symbolic link, so one counts as there; any error other
    // than ENOENT is raised rather than taken as absence.
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw peer::Error("cannot read " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

bool checkOutputName(const std::string& command, const fs::path& path, const OutputKind& kind) {
    const auto refuse = [&](const std::string& why) {
        throw UsageError(command + ": " + path.string() + " " + why + "; nothing was written");
    };
    if (isTemporaryName(path)) refuse("has the form of kpeer's temporary files (FILE.part.RUN..., FILE.old.RUN...)");
    if (const auto owner = imageOwning(path)) refuse("belongs to the image " + owner->string() + ": give another name");
    struct stat st = {};
    // With nothing at the name, stray side files are the only remaining refusal; otherwise false
    // tells the caller that a new file goes where nothing stood.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw peer::Error("cannot read " + path.string() + ": " + std::strerror(errno));
        // Side files left by an image moved away: a file here would pass for that set's image.
        std::string sides;
        const ImagePaths paths(path);
        for (const fs::path& side : {paths.info, paths.map, paths.sums, paths.key})
            if (isThere(side)) sides += (sides.empty() ? "" : ", ") + side.string();
        if (!sides.empty())
            refuse("is not there, but side files of an image of that name are (" + sides +
                   "), and a file there would pass for their image: give another name");
        return false;
    }
    if (S_ISLNK(st.st_mode)) refuse("is a symbolic link, and kpeer writes through none: give another name");
    if (!S_ISREG(st.st_mode)) refuse("is not a regular file");
    if (isThere(ImagePaths(path).info)) refuse("is a kpeer image: give another name");
    // A kind without a shows function refuses every existing file; otherwise the whole file is
    // read and handed to shows.
    if (!kind.shows || !kind.shows(BlockFile(path, BlockFile::Read).readAll()))
        refuse("is there and " + kind.notOne + ": remove it, or give another name");
    return true;
}

void writeOutputFiles(const std::string& command, const std::vector<OutputFile>& files) {
    std::vector<bool> replace;
    std::vector<fs::path> temporaries;
    std::string names;
    for (const OutputFile& f : files) {
        replace.push_back(checkOutputName(command, f.path, f.kind));
        temporaries.push_back(f.path.string() + ".part" + runSuffix());
        names += (names.empty() ? "" : " and ") + f.path.string();
    }
    SignalCleanup cleanup(temporaries, "kpeer: " + command + " interrupted: nothing was written\n");
    // What is left of the temporaries goes before a signal held back ends kpeer.
    struct Temporaries {
        // Declared after cleanup, so it is destroyed first: on any exit it unlinks whatever
        // temporaries were not renamed away, and after a successful rename each unlink merely
        // fails on a missing name.
        ~Temporaries() {
            for (const fs::path& t : paths) ::unlink(t.c_str());
        }
        const std::vector<fs::path>& paths;
    } const leftovers{temporaries};
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A failure names the operator's file, not the temporary.
        const FailureNote note("nothing was written", temporaries[i].string(), files[i].path.string());
        peer::writeWholeFile(temporaries[i], files[i].content, files[i].mode);
    }

    cleanup.defer();
    std::vector<fs::path> placed;  // where nothing stood
    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path& to = files[i].path;
            // A name that held a file of this kind is replaced by a plain rename; an empty one
            // uses RENAME_NOREPLACE, so a file created there since the check makes the call fail
            // with EEXIST instead of being overwritten.
            const int moved = replace[i] ? std::rename(temporaries[i].c_str(), to.c_str())
                                         : ::renameat2(AT_FDCWD, temporaries[i].c_str(), AT_FDCWD, to.c_str(),
                                                       RENAME_NOREPLACE);
            if (moved != 0 && errno == EEXIST)
                throw peer::Error(command + ": " + to.string() + " was put there meanwhile; nothing was written");
            if (moved != 0) throw peer::Error("cannot write " + to.string() + ": " + std::strerror(errno));
            if (!replace[i]) placed.push_back(to);
        }
        std::set<fs::path> directories;
        for (const OutputFile& f : files) directories.insert(f.path.has_parent_path() ? f.path.parent_path() : ".");
        for (const fs::path& d : directories) syncDirectory(d);
    } catch (...) {
        // Only the files put where nothing stood are removed; the names that were replaced keep
        // the new content.
        for (const fs::path& p : placed) ::unlink(p.c_str());
        throw;
    }
    // Reached only after every rename and directory sync, so the interrupt line now says the files
    // were written.
    cleanup.setLine("kpeer: " + command + " interrupted once it had written " + names + "\n");
}

}  // namespace kpeer
