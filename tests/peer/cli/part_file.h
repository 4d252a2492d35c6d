// The files a backup writes before they become the image: IMAGE.part and
// its side files (IMAGE.part.info, .map, .sums and .key). They are removed
// when the backup fails and when SIGINT, SIGTERM or SIGHUP stops kpeer on
// the way; they stay only once they have taken the image's places, so that
// an image they would replace stays whole until then. One at a time.
#pragma once

#include "peer/cli/image.h"
#include "peer/cli/signal_cleanup.h"

#include <optional>

namespace kpeer {

class PartFile {
public:
    explicit PartFile(const fs::path& image);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // IMAGE.part; the side files are those beside it (ImagePaths).
    const fs::path& path() const { return paths_.image; }
    // Renames the side files over the image's, then the file over the
    // image, and syncs the directory; from then on they are kept. A signal
    // during the renames takes effect after them.
    void moveTo(const fs::path& image);

private:
    ImagePaths paths_;
    std::optional<SignalCleanup> cleanup_;
};

}  // namespace kpeer
