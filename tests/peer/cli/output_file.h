// The files a command writes whole besides an image (a partition table, the
// agent's keys): the names are checked first, and each file is written
// under a temporary name beside its place, as a backup's files are
// (FILE.part.RUN), and renamed into place only once it is whole.
#pragma once

#include "peer/bytes.h"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kpeer {

namespace fs = boost::filesystem;

// What a command's own files are: whether a file's content shows one
// (none given: kpeer cannot tell its own from another's), and the words
// that say a file is not one ("is no partition-table file of kpeer's").
struct OutputKind {
    std::function<bool(const peer::Bytes& content)> shows;
    std::string notOne;
};

// Refuses (UsageError, exit status 2) a name that is a symbolic link or
// anything but a regular file, that has the form of kpeer's temporary
// files, that is a kpeer image or a file of one, or that holds a file
// `kind` does not show to be the command's own. Returns whether a file of
// that kind is there, to be replaced.
bool checkOutputName(const std::string& command, const fs::path& path, const OutputKind& kind);

struct OutputFile {
    fs::path path;
    peer::Bytes content;
    unsigned mode;
    OutputKind kind;
};

// Checks every name again, writes and syncs each file under FILE.part.RUN
// (removed when a step fails, or SIGINT, SIGTERM or SIGHUP stops kpeer),
// then renames them into place and syncs their directories. A name that
// held nothing of the command's kind when checked is never replaced: a
// file put there meanwhile fails the command, and the files this call put
// where nothing stood are removed again.
void writeOutputFiles(const std::string& command, const std::vector<OutputFile>& files);

}  // namespace kpeer
