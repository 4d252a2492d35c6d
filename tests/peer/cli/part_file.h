// The files a backup writes before they become the image: IMAGE.part.RUN
// and its side files (IMAGE.part.RUN.info, .map, .sums and .key), RUN
// being the run's own (runSuffix). They are removed when the backup fails
// and when SIGINT, SIGTERM or SIGHUP stops kpeer on the way (which then
// says that the image is as it was, as the line of a failure does, naming
// them as the image's files); they stay only
// once they have all taken the image's places, so that an image they would
// replace stays whole until then. One at a time.
#pragma once

#include "peer/cli/image.h"
#include "peer/cli/image_lock.h"
#include "peer/cli/signal_cleanup.h"

#include <optional>

namespace kpeer {

// This run's own part of its temporary names: ".PID-RANDOM", kpeer's
// process number and 16 random hex digits, so that a later kpeer of the
// same process number (another PID namespace) names none of them.
const std::string& runSuffix();

// A name of the form of a run's temporary file of the image named `base`
// (IMAGE.part.RUN or IMAGE.old.RUN, then a side file's suffix or ".lock"):
// its kind (".part" or ".old"), its run (".PID-RANDOM") and its suffix.
struct TemporaryName {
    std::string kind, run, suffix;
};
std::optional<TemporaryName> temporaryOf(const std::string& base, const std::string& name);
// Whether the file name of `path` has that form for some image.
bool isTemporaryName(const fs::path& path);

class PartFile {
public:
    explicit PartFile(const fs::path& image);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // IMAGE.part.RUN; the side files are those beside it (ImagePaths).
    const fs::path& path() const { return paths_.image; }
    // Puts the files in the places of the image's, under `lock`'s set
    // lock, as replaceSet does; from then on, or once a journal names them,
    // they are kept. A signal during the renames takes effect after them.
    void moveTo(const fs::path& image, const ImageLock& lock);

private:
    ImagePaths paths_;
    std::optional<SignalCleanup> cleanup_;
    FailureNote note_;
};

}  // namespace kpeer
