#include "peer/cli/image_lock.h"

#include "peer/cli/replacement.h"
#include "peer/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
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

// IMAGE.lock opened as openRegularFile opens it. -1 when it is missing or
// unreadable and `flags` do not create it.
int openLock(const fs::path& image, int flags) {
    const fs::path path = lockPath(image);
    const int fd = openRegularFile(path, flags);
    if (fd >= 0 || ((errno == ENOENT || errno == EACCES) && !(flags & O_CREAT))) return fd;
    throw peer::Error("cannot open " + path.string() + ": " + std::strerror(errno));
}

// The journal in IMAGE.lock (a few hundred bytes; more is none of kpeer's).
std::string journalIn(int fd, const fs::path& image) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        throw peer::Error("cannot read " + lockPath(image).string() + ": " + std::strerror(errno));
    std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, 4096)), '\0');
    const ssize_t n = ::pread(fd, &text[0], text.size(), 0);
    if (n < 0) throw peer::Error("cannot read " + lockPath(image).string() + ": " + std::strerror(errno));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void writeJournal(int fd, const fs::path& image, const std::string& text) {
    bool written = ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (n == 0) errno = ENOSPC;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (!written || ::fsync(fd) != 0)
        throw peer::Error("cannot write " + lockPath(image).string() + ": " + std::strerror(errno));
}

// Finishes or undoes the replacement recorded in IMAGE.lock, open at `fd`
// for writing, and clears the journal, holding the set exclusively.
void settlePending(int fd, const fs::path& image, const std::string& command) {
    lockByte(fd, kSetByte, F_WRLCK, true);
    const LockHold set(fd, kSetByte, false);
    const std::string text = journalIn(fd, image);
    if (text.empty()) return;
    // A journal not written whole was cut off before anything moved.
    if (const auto journal = Journal::parse(text)) std::cerr << command << ": " << settle(image, *journal) << "\n";
    writeJournal(fd, image, "");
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

ImageLock::ImageLock(const fs::path& image, const std::string& command)
    : image_(image), fd_(openLock(image, O_RDWR | O_CREAT)) {
    try {
        if (!lockByte(fd_, kWriterByte, F_WRLCK, false))
            throw ImageBusy("another kpeer is writing " + image.string());
        settlePending(fd_, image, command);
        removeDeadRunFiles(image, false);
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

void ImageLock::record(const std::string& journal) const { writeJournal(fd_, image_, journal); }

LockHold ImageLock::reading(const fs::path& image, const std::string& command) {
    for (;;) {
        const int fd = openLock(image, O_RDONLY);
        if (fd < 0) return {};
        LockHold hold(fd, kSetByte, true);
        lockByte(fd, kSetByte, F_RDLCK, true);
        const auto journal = Journal::parse(journalIn(fd, image));
        if (!journal) return hold;
        hold.release();
        const int writable = openLock(image, O_RDWR);
        if (writable < 0)
            throw peer::Error(image.string() + ": a replacement by kpeer run " + journal->run.substr(1) +
                              " was cut off, and this kpeer cannot settle it: cannot open " +
                              lockPath(image).string() + " for writing: " + std::strerror(errno));
        const LockHold own(writable, kSetByte, true);
        settlePending(writable, image, command);
    }
}

OpenedImage::OpenedImage(const fs::path& path, const std::string& command)
    : hold_(ImageLock::reading(path, command)), sides_(ImagePaths(path)), file(path, BlockFile::Read) {
    hold_.release();
    image = Image::load(path, sides_);
}

}  // namespace kpeer
