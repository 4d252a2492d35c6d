// An image checked against its own files: the side files fit together (as
// Image::load found), and every in-use block is in the image file and
// matches its digest. `verify` reports the check; `restore` refuses an image
// that fails it, and `backup` a base that fails it.
#pragma once

#include "peer/cli/image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kpeer {

class ImageCheck {
public:
    // Faults listed one by one; the rest are only counted.
    static constexpr std::size_t kListedFaults = 10;

    // Gets each run of contiguous in-use blocks as it was read from the
    // image file, whatever the check found: its first block and its bytes.
    using RunSink = std::function<void(uint64_t first, peer::Bytes&& data)>;

    // Reads every in-use block of the image file `file`, whose side files
    // gave `image`, and hands the runs to `each` in block order when given.
    // The runs are read and digested on worker threads; the progress line
    // on standard error begins with `what`.
    ImageCheck(const std::string& what, const BlockFile& file, const Image& image, const RunSink& each = {});

    bool passed() const { return bad_ == 0; }
    // "block N: digest differs" or "block N: missing (...)", in block order.
    const std::vector<std::string>& faults() const { return faults_; }
    // "N blocks match their digests", or how many of them are bad.
    std::string summary() const;

private:
    struct Run;
    Run readRun(const BlockFile& file, const Image& image, uint64_t size, uint64_t first, uint64_t count) const;
    void fault(std::string text);

    uint64_t checked_ = 0;
    uint64_t bad_ = 0;
    std::vector<std::string> faults_;
};

// Which of `images` (the side files of sets that may each be the file's)
// the image file `file` passes, read once over the blocks in use in any of
// them and checked against all at once; the reading stops once it passes
// none. The progress line begins with `what`.
std::vector<bool> passesEach(const std::string& what, const BlockFile& file, const std::vector<const Image*>& images);

}  // namespace kpeer
