// The file a backup writes before it becomes the image, IMAGE.part: it is
// removed when the backup fails and when kpeer is stopped by SIGINT, SIGTERM
// or SIGHUP on the way; it stays only once it has been renamed into place.
// One at a time.
#pragma once

#include <boost/filesystem/path.hpp>

#include <csignal>
#include <string>

namespace kpeer {

namespace fs = boost::filesystem;

class PartFile {
public:
    explicit PartFile(const fs::path& image);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const fs::path& path() const { return path_; }
    // Renames the file to `image`; from then on it is kept.
    void moveTo(const fs::path& image);

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

    void release();

    fs::path path_;
    std::string name_;  // the path as the signal handler unlinks it
    struct sigaction previous_[sizeof kSignals / sizeof kSignals[0]];
    bool armed_ = true;
};

}  // namespace kpeer
