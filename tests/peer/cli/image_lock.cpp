#include "peer/cli/image_lock.h"

#include "peer/cli/part_file.h"
#include "peer/cli/replacement.h"
#include "peer/errors.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The line about a replacement cut off that IMAGE.lock records, for an
// error of a kpeer that cannot settle it; empty when there is none or the
// lock cannot be read.
std::string pendingNote(const fs::path& image);

// IMAGE.lock opened for reading; -1 when there is none. One that cannot be
// read is refused: a replacement it records may have been cut off.
int openLockToRead(const fs::path& image) {
    const fs::path path = lockPath(image);
    const int fd = openRegularFile(path, O_RDONLY);
    if (fd >= 0 || errno == ENOENT) return fd;
    throw peer::Error("cannot read " + path.string() + ": " + std::strerror(errno) +
                      "; a replacement of " + image.string() +
                      " by kpeer may have been cut off, and this kpeer cannot tell");
}

// IMAGE.lock opened for writing, created when `create`: whether it was.
int openLockToWrite(const fs::path& image, bool create, bool& created) {
    const fs::path path = lockPath(image);
    created = false;
    int fd = create ? openRegularFile(path, O_RDWR | O_CREAT | O_EXCL) : -1;
    if (fd >= 0) created = true;
    else if (!create || errno == EEXIST) fd = openRegularFile(path, O_RDWR);
    if (fd >= 0) return fd;
    const std::string error = std::strerror(errno);
    throw peer::Error("cannot open " + path.string() + ": " + error + pendingNote(image));
}

// Whether `path` still names the file open at `fd`.
bool names(const fs::path& path, int fd) {
    struct stat at = {}, open = {};
    return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &open) == 0 && at.st_dev == open.st_dev &&
           at.st_ino == open.st_ino;
}

bool linkedElsewhere(int fd) {
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 1;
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

// Written over what the file held, then cut to its length: a run stopped
// before the write leaves the record of its run in place, one stopped after
// it a whole journal (the bytes beyond its end are not read).
// Test hook: KPEER_FAIL_JOURNAL makes the write of a journal fail with EIO
// halfway.
void writeJournal(int fd, const fs::path& image, const std::string& text) {
    const bool failing = std::getenv("KPEER_FAIL_JOURNAL") && Journal::parse(text);
    const std::size_t size = failing ? text.size() / 2 : text.size();
    bool written = true;
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t n = ::pwrite(fd, text.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (n == 0) errno = ENOSPC;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (failing) {
        written = false;
        errno = EIO;
    }
    written = written && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    if (!written || ::fsync(fd) != 0)
        throw peer::Error("cannot write " + lockPath(image).string() + ": " + std::strerror(errno));
}

std::string pendingNote(const fs::path& image) {
    const int fd = openRegularFile(lockPath(image), O_RDONLY);
    if (fd < 0) return "";
    const LockHold hold(fd, kSetByte, true);
    const auto journal = Journal::parse(journalIn(fd, image));
    return journal ? "; " + image.string() + ": a replacement by kpeer run " + journal->run.substr(1) +
                         " was cut off, and this kpeer cannot settle it"
                   : "";
}

// A copy of IMAGE.lock, open at `fd` with its writer's byte held, put in
// its place: the writer's byte of the copy is held, and what it records is
// this directory's alone. Readers of the old one are waited for.
int ownCopy(int fd, const fs::path& image) {
    lockByte(fd, kSetByte, F_WRLCK, true);
    const LockHold set(fd, kSetByte, false);
    const fs::path copy = image.string() + ".part" + runSuffix() + ".lock";
    const int own = openRegularFile(copy, O_RDWR | O_CREAT | O_EXCL);
    if (own < 0) throw peer::Error("cannot open " + copy.string() + ": " + std::strerror(errno));
    try {
        lockByte(own, kWriterByte, F_WRLCK, false);
        writeJournal(own, image, journalIn(fd, image));
        if (::rename(copy.c_str(), lockPath(image).c_str()) != 0)
            throw peer::Error("cannot rename " + copy.string() + " to " + lockPath(image).string() + ": " +
                              std::strerror(errno));
    } catch (...) {
        ::unlink(copy.c_str());
        ::close(own);
        throw;
    }
    return own;
}

// What settling the journal in IMAGE.lock left: the run it named, and the
// journal itself when it stays, its set whole in place but a file of its
// replacement left that cannot be removed.
struct Pending {
    std::string run, standing;
};

// Finishes or undoes the replacement recorded in IMAGE.lock, open at `fd`
// for writing, and clears what it records, holding the set exclusively.
Pending settlePending(int fd, const fs::path& image, const std::string& command) {
    lockByte(fd, kSetByte, F_WRLCK, true);
    const LockHold set(fd, kSetByte, false);
    const std::string text = journalIn(fd, image);
    if (text.empty()) return {};
    // A journal not written whole was cut off before anything moved.
    if (const auto journal = Journal::parse(text)) {
        try {
            const Settled settled = settle(image, *journal);
            std::cerr << command << ": " << settled.line << "\n";
            for (const std::string& line : settled.leftovers) std::cerr << command << ": " << line << "\n";
            if (!settled.leftovers.empty()) return {recordedRun(text), text};
        } catch (const Unsettled&) {
            throw;
        } catch (const std::exception& e) {
            throw peer::Error(image.string() + ": a replacement by kpeer run " + journal->run.substr(1) +
                              " was cut off, and this kpeer cannot settle it: " + e.what());
        }
    }
    writeJournal(fd, image, "");
    return {recordedRun(text), ""};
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

ImageLock::ImageLock(const fs::path& image, const std::string& command) : image_(image) {
    // A lock removed by the run that made it, while this one waited for
    // it, is opened again.
    do {
        if (fd_ >= 0) ::close(fd_);
        fd_ = openLockToWrite(image, true, created_);
        if (!lockByte(fd_, kWriterByte, F_WRLCK, false)) {
            ::close(fd_);
            throw ImageBusy("another kpeer is writing " + image.string());
        }
    } while (!names(lockPath(image), fd_));
    try {
        if (linkedElsewhere(fd_)) {
            const int own = ownCopy(fd_, image);
            ::close(fd_);
            fd_ = own;
        }
        const Pending pending = settlePending(fd_, image, command);
        if (!pending.standing.empty())
            throw peer::Error(image.string() + " stands whole, but files of its replacement by kpeer run " +
                              pending.run.substr(1) +
                              " stay (the lines above say why); nothing was written: clear what keeps them, and "
                              "back up again");
        removeDeadRunFiles(image, pending.run, command);
        record(runRecord(runSuffix()));
    } catch (...) {
        if (created_) ::unlink(lockPath(image).c_str());
        ::close(fd_);
        throw;
    }
}

ImageLock::~ImageLock() {
    try {
        if (!pending_ && created_ && !fs::exists(image_) && names(lockPath(image_), fd_))
            ::unlink(lockPath(image_).c_str());
        else if (!pending_)
            writeJournal(fd_, image_, "");
    } catch (const std::exception&) {
        // The run's record is what the next kpeer reads: it finds the run over.
    }
    ::close(fd_);
}

LockHold ImageLock::replacing() const {
    lockByte(fd_, kSetByte, F_WRLCK, true);
    return LockHold(fd_, kSetByte, false);
}

void ImageLock::record(const std::string& journal) const {
    // A journal that could not be written names nothing: the run's files
    // are its own to remove.
    pending_ = false;
    writeJournal(fd_, image_, journal);
    pending_ = Journal::parse(journal).has_value();
}

LockHold ImageLock::reading(const fs::path& image, const std::string& command) {
    // A journal settled here that stays: the set it left in place is whole.
    std::string standing;
    for (;;) {
        const int fd = openLockToRead(image);
        if (fd < 0) return {};
        LockHold hold(fd, kSetByte, true);
        lockByte(fd, kSetByte, F_RDLCK, true);
        if (!names(lockPath(image), fd)) continue;
        const std::string text = journalIn(fd, image);
        const auto journal = Journal::parse(text);
        if (!journal || (!standing.empty() && text == standing)) return hold;
        hold.release();
        bool created = false;
        int writable = openLockToWrite(image, false, created);
        LockHold own(writable, kSetByte, true);
        if (linkedElsewhere(writable)) {
            if (!lockByte(writable, kWriterByte, F_WRLCK, false))
                throw ImageBusy("another kpeer is writing " + image.string());
            writable = ownCopy(writable, image);
            own = LockHold(writable, kSetByte, true);
        }
        standing = settlePending(writable, image, command).standing;
    }
}

OpenedImage::OpenedImage(const fs::path& path, const std::string& command)
    : hold_(ImageLock::reading(path, command)), sides_(ImagePaths(path)), file(path, BlockFile::Read) {
    hold_.release();
    image = Image::load(path, sides_);
}

}  // namespace kpeer
