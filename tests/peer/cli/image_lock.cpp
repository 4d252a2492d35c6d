#include "peer/cli/image_lock.h"

#include "peer/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kpeer {

namespace {

constexpr off_t kWriterByte = 0;
constexpr off_t kSetByte = 1;

fs::path lockPath(const fs::path& image) { return image.string() + ".lock"; }

// A lock of `type` on the one byte at `at`.
struct flock byteRange(off_t at, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return range;
}

// Sets or clears a lock on one byte; false when it is held elsewhere and
// `wait` is not set.
bool lockByte(int fd, off_t at, short type, bool wait) {
    struct flock range = byteRange(at, type);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
        throw peer::Error(std::string("cannot lock an image: ") + std::strerror(errno));
    }
}

// IMAGE.lock opened as it stands: no link followed, no FIFO waited on,
// nothing but a regular file taken. -1 when it is missing or unreadable
// and `flags` do not create it.
int openLock(const fs::path& image, int flags) {
    const fs::path path = lockPath(image);
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if ((errno == ENOENT || errno == EACCES) && !(flags & O_CREAT)) return -1;
        if (errno == ELOOP) throw peer::Error(path.string() + " is not a regular file");
        throw peer::Error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st = {};
    const bool opened = ::fstat(fd, &st) == 0;
    const int error = errno;
    if (opened && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    if (!opened) throw peer::Error("cannot open " + path.string() + ": " + std::strerror(error));
    throw peer::Error(path.string() + " is not a regular file");
}

}  // namespace

LockHold::LockHold(LockHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), at_(other.at_), ownsFd_(other.ownsFd_) {}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        at_ = other.at_;
        ownsFd_ = other.ownsFd_;
    }
    return *this;
}

void LockHold::release() {
    if (fd_ < 0) return;
    if (ownsFd_) {
        ::close(fd_);
    } else {
        struct flock range = byteRange(at_, F_UNLCK);
        ::fcntl(fd_, F_OFD_SETLK, &range);
    }
    fd_ = -1;
}

ImageLock::ImageLock(const fs::path& image) : fd_(openLock(image, O_RDWR | O_CREAT)) {
    try {
        if (!lockByte(fd_, kWriterByte, F_WRLCK, false))
            throw ImageBusy("another kpeer is writing " + image.string());
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

ImageLock::~ImageLock() { ::close(fd_); }

LockHold ImageLock::replacing() const {
    lockByte(fd_, kSetByte, F_WRLCK, true);
    return LockHold(fd_, kSetByte, false);
}

LockHold ImageLock::reading(const fs::path& image) {
    const int fd = openLock(image, O_RDONLY);
    if (fd < 0) return {};
    LockHold hold(fd, kSetByte, true);
    lockByte(fd, kSetByte, F_RDLCK, true);
    return hold;
}

OpenedImage::OpenedImage(const fs::path& path)
    : hold_(ImageLock::reading(path)), sides_(ImagePaths(path)), file(path, BlockFile::Read) {
    hold_.release();
    image = Image::load(path, sides_);
}

}  // namespace kpeer
