// How a new set of files (IMAGE.part.RUN and its side files) takes the
// places of an image's, so that whatever stops kpeer on the way leaves what
// the next kpeer needs to finish or undo it. Before anything moves, a
// journal in IMAGE.lock names the run and gives, for the new set and for
// the old one, whether it has an image file and the SHA-256 of each side
// file. The old files are then linked aside (IMAGE.old.RUN...), and the new
// ones renamed in place, .info last (on a file system without hard links
// the old ones are renamed aside first). A replacement cut off is settled by
// content alone, wherever the files now stand: a side file is taken as the
// old or the new one by its digest, an image file by a check of its blocks
// against that set's side files. When every place holds the new file, the
// new set is kept; otherwise the old set is put back (or, when there was
// no whole one, or it cannot be, the new one put in place). A file is
// removed only once a set that verifies is in place without it; when the
// files do not show a set that can be put in place, nothing is changed and
// the error says which file holds which set. The journal is cleared once
// the directory is synced, and kept while a file to remove stays.
#pragma once

#include "peer/cli/image.h"

#include <optional>
#include <string>
#include <vector>

namespace kpeer {

class ImageLock;

struct Journal {
    std::string run;  // the run's suffix, ".PID-RANDOM"
    // A set as the journal shows it: whether it has an image file, and the
    // SHA-256 of its .map, .sums, .key and .info (empty: it has none).
    struct Set {
        bool image = false;
        std::vector<std::string> sides = std::vector<std::string>(4);
    };
    Set fresh, old;
    // An earlier kpeer's journal, which gives inodes only: no file can be
    // shown by it.
    bool legacy = false;

    std::string text() const;
    // Nothing when `text` holds no journal or one not written whole
    // (nothing had moved then).
    static std::optional<Journal> parse(const std::string& text);
};

// The record in IMAGE.lock of a backup that runs: its run, whose temporary
// files it may leave.
std::string runRecord(const std::string& run);
// The run that the record or journal `text` names; empty when none.
std::string recordedRun(const std::string& text);

// Puts the files of the run `run` in the places of `image`'s, holding
// `lock`'s set exclusively. When a step fails, what has moved is put back
// and the error says whether the old set stands whole; when only the
// clean-up after fails, it says that the new set is in place.
void replaceSet(const fs::path& image, const std::string& run, const ImageLock& lock);

// Syncs the directory `dir`, so that the names put in it last.
void syncDirectory(const fs::path& dir);

// A replacement cut off that kpeer leaves as it is.
class Unsettled : public peer::Error {
public:
    using peer::Error::Error;
};

// What settling did: the line that tells it, and a line for each file
// that was to be removed and stays, and why. While a file stays, the
// journal is kept (the next writer removes it); the set in place is whole.
struct Settled {
    std::string line;
    std::vector<std::string> leftovers;
};

// Finishes or undoes the replacement `journal` records; raises Unsettled,
// naming each file's set, having changed nothing, when the files do not
// show a whole set to put in place (a file is removed only once a whole set
// stands in place without it). The caller holds the set exclusively and
// clears the journal after, unless a file stays.
Settled settle(const fs::path& image, const Journal& journal);

// Removes the temporary files of the run `dead` (a regular file named as
// the run's, IMAGE.part.RUN...: the caller holds the writer's lock, so the
// run is over); tells on standard error after `command` of every other
// name of a temporary's form beside `image`, and leaves it.
void removeDeadRunFiles(const fs::path& image, const std::string& dead, const std::string& command);

}  // namespace kpeer
