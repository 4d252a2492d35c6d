// How a new set of files (IMAGE.part.RUN and its side files) takes the
// places of an image's, so that whatever stops kpeer on the way leaves what
// the next kpeer needs to finish or undo it. Before anything moves, a
// journal in IMAGE.lock names the run and gives, for each file of the set,
// the inode of the new file and of the old one, if any. The old files are
// then linked aside (IMAGE.old.RUN...), and the new ones renamed in place,
// .info last. A file's inode at its place tells whether its rename is done:
// when all are, the replacement is complete and the files aside go;
// otherwise it is undone, the old files back from aside, new ones without
// an old one removed. The journal is cleared once the directory is synced.
#pragma once

#include "peer/cli/image.h"

#include <optional>
#include <string>
#include <vector>

namespace kpeer {

class ImageLock;

struct Journal {
    std::string run;  // the run's suffix, ".PID-RANDOM"
    struct Entry {
        uint64_t fresh = 0;           // the new file's inode
        std::optional<uint64_t> old;  // the inode of the file it replaces
    };
    std::vector<Entry> entries;  // in the order of ImagePaths::all()

    std::string text() const;
    // Nothing when `text` is empty or was not written whole (nothing had
    // moved then).
    static std::optional<Journal> parse(const std::string& text);
};

// Puts the files of the run `run` in the places of `image`'s, holding
// `lock`'s set exclusively, then removes the files of runs no longer alive.
// When a step fails, what has moved is put back and the error says whether
// the old set stands whole.
void replaceSet(const fs::path& image, const std::string& run, const ImageLock& lock);

// Finishes or undoes the replacement `journal` records, and the line that
// tells which. The caller holds the set exclusively and clears the journal
// after.
std::string settle(const fs::path& image, const Journal& journal);

// Removes the temporary files of runs that are no longer alive (the caller
// holds the writer's lock): IMAGE.part.RUN..., and IMAGE.old.RUN...; before
// the image is `replaced`, a run's files aside stay when one of them is not
// a link of the file in place (an earlier kpeer's, that no journal names:
// they may be the last whole set).
void removeDeadRunFiles(const fs::path& image, bool replaced);

}  // namespace kpeer
