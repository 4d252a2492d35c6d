#include "peer/cli/part_file.h"

#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kpeer {

namespace {

void syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw peer::Error("cannot write " + dir.string() + ": " + std::strerror(error));
}

}  // namespace

PartFile::PartFile(const fs::path& image) : paths_(image.string() + ".part") { cleanup_.emplace(paths_.all(), ""); }

PartFile::~PartFile() {
    if (!cleanup_) return;
    boost::system::error_code ignored;
    for (const fs::path& p : paths_.all()) fs::remove(p, ignored);
    cleanup_.reset();
}

void PartFile::moveTo(const fs::path& image) {
    cleanup_->defer();
    const std::vector<fs::path> from = paths_.all(), to = ImagePaths(image).all();
    for (std::size_t i = 0; i < from.size(); ++i) fs::rename(from[i], to[i]);
    syncDirectory(image.has_parent_path() ? image.parent_path() : fs::path("."));
    cleanup_.reset();
}

}  // namespace kpeer
