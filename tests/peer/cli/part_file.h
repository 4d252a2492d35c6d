// The files a backup writes before they become the image: IMAGE.part.PID
// and its side files (IMAGE.part.PID.info, .map, .sums and .key), named
// for the run. They are removed when the backup fails and when SIGINT,
// SIGTERM or SIGHUP stops kpeer on the way; they stay only once
// they have all taken the image's places, so that an image they would
// replace stays whole until then. One at a time.
#pragma once

#include "peer/cli/image.h"
#include "peer/cli/image_lock.h"
#include "peer/cli/signal_cleanup.h"

#include <optional>

namespace kpeer {

class PartFile {
public:
    explicit PartFile(const fs::path& image);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // IMAGE.part.PID; the side files are those beside it (ImagePaths).
    const fs::path& path() const { return paths_.image; }
    // Puts the files in the places of the image's, under `lock`'s set
    // lock, and syncs the directory; from then on they are kept. The old
    // files are kept aside (IMAGE.old.PID...) until every rename is done:
    // when one fails, those already renamed are put back, so that the
    // image is the old one whole (or none, when there was none). A signal
    // during the renames takes effect after them.
    void moveTo(const fs::path& image, const ImageLock& lock);

private:
    ImagePaths paths_;
    std::optional<SignalCleanup> cleanup_;
};

}  // namespace kpeer
