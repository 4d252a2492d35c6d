// IMAGE.lock beside an image, kept there: a backup holds its first byte for
// the whole run, so that one kpeer at a time writes IMAGE; its second byte
// is held exclusively while a new set of files takes the image's places,
// and shared while a reader opens the side files and the image, so that a
// reader gets one whole set. Open-file-description locks: a kpeer
// that dies leaves nothing held. The file holds the journal of a
// replacement while it is made (replacement.h); whoever takes the lock next
// and finds one finishes or undoes that replacement first.
#pragma once

#include "peer/cli/image.h"

#include <stdexcept>

namespace kpeer {

// Another kpeer holds the image: exit status 2.
class ImageBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A range of IMAGE.lock held until the end of its scope.
class LockHold {
public:
    LockHold() = default;
    LockHold(int fd, off_t at, bool ownsFd) : fd_(fd), at_(at), ownsFd_(ownsFd) {}
    ~LockHold() { release(); }
    LockHold(LockHold&& other) noexcept;
    LockHold& operator=(LockHold&& other) noexcept;
    void release();

private:
    int fd_ = -1;
    off_t at_ = 0;
    bool ownsFd_ = false;
};

class ImageLock {
public:
    // Takes the writer's byte of IMAGE.lock (created when missing), or
    // raises ImageBusy at once naming `image` as given. An IMAGE.lock that
    // is not a regular file (a link, a FIFO) is refused; one linked
    // elsewhere too (a hard-link copy of the directory) is first replaced
    // by a copy of this directory's own. Then settles a replacement that
    // was cut off, telling on standard error after `command` (refused when
    // a file of it that is to be removed stays), removes the files of the
    // run the lock names, which is over, and records this run's.
    ImageLock(const fs::path& image, const std::string& command);
    // An IMAGE.lock this run created is removed when no image came of it
    // and no journal is left in it.
    ~ImageLock();
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

    // The set held exclusively; waits for readers to have opened theirs.
    LockHold replacing() const;
    // Writes and syncs the journal of a replacement (empty: none).
    void record(const std::string& journal) const;
    // Whether a journal is recorded: the files it names are the next
    // kpeer's to settle.
    bool pending() const { return pending_; }
    // The set of `image` held shared; nothing when it has no IMAGE.lock
    // (no kpeer of this kind has written it). An IMAGE.lock that is not a
    // regular file, or cannot be read, is refused. A replacement
    // that was cut off is settled first, as the constructor does; a set
    // left whole in place is read even while files of its replacement stay.
    static LockHold reading(const fs::path& image, const std::string& command);

private:
    fs::path image_;
    int fd_ = -1;
    bool created_ = false;
    mutable bool pending_ = false;  // a journal is recorded
};

// An image read as one set: its side files and its image file are opened
// while the set is held, and read once it is no longer held. `command`
// starts the line about a replacement that was settled.
struct OpenedImage {
    OpenedImage(const fs::path& path, const std::string& command);
    OpenedImage(const OpenedImage&) = delete;
    OpenedImage& operator=(const OpenedImage&) = delete;

private:
    LockHold hold_;
    SideFiles sides_;

public:
    BlockFile file;
    Image image;
};

}  // namespace kpeer
