/*
 * Reads, checks and writes the side files of an image, and opens files for offset reads and
 * writes. `parse` takes the "name value" lines of IMAGE.info and the raw bytes of .map, .sums and
 * .key. When IMAGE.info holds any of the three SHA-256 digests, it checks each side file against
 * its digest, then checks that the sizes fit together. `saveBeside` writes the three side files
 * first and IMAGE.info last, carrying digests of exactly the bytes just written. `SideFiles` opens
 * all four through `openRegularFile`, and `BlockFile` runs every transfer as a pread/pwrite loop.
 */
#include "peer/cli/image.h"

#include "peer/crypto.h"
#include "peer/errors.h"
#include "peer/server_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace kpeer {

namespace {

std::string systemError(const std::string& what, const fs::path& path) {
    // Reads errno when called, so it must come right after the failing call, before anything else
    // can change errno.
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// A whole number of IMAGE.info; 0 when the value is none.
uint64_t infoNumber(const std::string& value) {
    try {
        std::size_t end = 0;
        const uint64_t n = std::stoull(value, &end);
        // Anything after the digits makes the value 0: "4096x" stops at 4 of 5 characters. An
        // empty or out-of-range value throws, which also gives 0.
        return end == value.size() ? n : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// The keys of IMAGE.info that hold the side files' digests.
constexpr const char* kMapDigest = "map-sha256";
constexpr const char* kSumsDigest = "sums-sha256";
constexpr const char* kKeyDigest = "key-sha256";

// A side file checked against the digest IMAGE.info gives for it.
void checkDigest(const fs::path& file, const peer::Bytes& data, const std::string& digest, const fs::path& info) {
    // The digests are compared as lowercase hex strings. An empty digest never equals a
    // 64-character hex string, so an .info that binds some side files but not this one fails here.
    if (sha256Hex(data) != digest)
        throw peer::Error(file.string() + " does not match its digest in " + info.string() +
                          ": the image's files are of different backups, or damaged");
}

// The "name value" lines of IMAGE.info; a value may be empty (a volume
// without a drive).
template <typename Each>
void eachInfoLine(const peer::Bytes& text, const Each& each) {
    std::istringstream info(text);
    for (std::string line; std::getline(info, line);) {
        const std::size_t space = line.find(' ');
        // A line with no space yields the whole line as the name and an empty value. In both
        // parsers a later line with the same name overrides an earlier one.
        each(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
}

}  // namespace

std::string sha256Hex(const peer::Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : peer::sha256(data)) {
        // High nibble first, then low: the byte 0xa7 becomes "a7".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

ImagePaths::ImagePaths(const fs::path& image)
    : image(image),
      info(image.string() + ".info"),
      map(image.string() + ".map"),
      sums(image.string() + ".sums"),
      key(image.string() + ".key") {}

std::optional<fs::path> imageOwning(const fs::path& path) {
    const std::string name = path.string();
    // `start` is the index where the final component begins. A cut at or before it would name a
    // directory, not an image.
    const std::size_t start = name.size() - path.filename().string().size();
    std::optional<fs::path> owner;
    const auto consider = [&](std::size_t length) {
        struct stat st = {};
        // Only a prefix that is itself a regular file counts. lstat does not follow links, so a
        // link to an image never owns anything. The shorter of two candidates wins.
        if (length > start && (!owner || length < owner->string().size()) &&
            ::lstat(name.substr(0, length).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            owner = name.substr(0, length);
    };
    // Every occurrence is tried, because the image's own name may contain ".part.". For
    // "d/a.part.1.old.2", both "d/a" and "d/a.part.1" are considered.
    for (const std::string kind : {".part.", ".old."})
        for (std::size_t at = name.find(kind, start); at != std::string::npos; at = name.find(kind, at + 1))
            consider(at);
    // A suffix match cuts it off: "d/a.sums" considers "d/a".
    for (const std::string side : {".map", ".sums", ".key", ".info", ".lock"})
        if (name.size() > side.size() && name.compare(name.size() - side.size(), side.size(), side) == 0)
            consider(name.size() - side.size());
    return owner;
}

Image::Image(uint32_t size, uint64_t count)
    : blockSize(size), blockCount(count), sums(count * kDigestLength, '\0'), journalKey(kKeyLength, '\0') {}

Image Image::load(const fs::path& path, const SideFiles& files) {
    return parse(ImagePaths(path), files.info.readAll(), files.map.readAll(), files.sums.readAll(),
                 files.key.readAll());
}

std::vector<std::string> Image::boundDigests(const peer::Bytes& info) {
    // Slots 0, 1 and 2 hold the .map, .sums and .key digests. A name that is absent leaves its
    // slot empty.
    std::vector<std::string> out(3);
    eachInfoLine(info, [&](const std::string& name, const std::string& value) {
        if (name == kMapDigest) out[0] = value;
        else if (name == kSumsDigest) out[1] = value;
        else if (name == kKeyDigest) out[2] = value;
    });
    return out;
}

Image Image::parse(const ImagePaths& paths, const peer::Bytes& info, peer::Bytes map, peer::Bytes sums,
                   peer::Bytes key) {
    Image image;
    eachInfoLine(info, [&](const std::string& name, const std::string& value) {
        if (name == "block-size")
            image.blockSize = static_cast<uint32_t>(std::min<uint64_t>(infoNumber(value), UINT32_MAX));
        else if (name == "block-count") image.blockCount = infoNumber(value);
        else if (name == "device") image.device = value;
        else if (name == "drive") image.drivePath = value;
    });
    const std::vector<std::string> digests = boundDigests(info);
    image.used.bits = std::move(map);
    image.sums = std::move(sums);
    image.journalKey = std::move(key);
    // An .info without digests is an earlier kpeer's; one with some of
    // them has lost the others.
    image.bound_ = !digests[0].empty() || !digests[1].empty() || !digests[2].empty();
    if (image.bound_) {
        checkDigest(paths.map, image.used.bits, digests[0], paths.info);
        checkDigest(paths.sums, image.sums, digests[1], paths.info);
        checkDigest(paths.key, image.journalKey, digests[2], paths.info);
    }
    // The block size must lie between 1 and 1 MiB (1048576), and the block count must be at least
    // 1.
    if (image.blockSize == 0 || image.blockSize > (1u << 20) || image.blockCount == 0)
        throw peer::Error(paths.info.string() + " gives no block size or block count");
    // The map needs one bit per block: 10 blocks need at least 2 bytes (16 bits). The sums must be
    // exactly 16 bytes per block and the key exactly 56 bytes.
    if (image.sums.size() != image.blockCount * kDigestLength || image.journalKey.size() != kKeyLength ||
        image.used.bits.size() * 8 < image.blockCount)
        throw peer::Error("the files of image " + paths.image.string() + " do not fit together");
    return image;
}

void Image::saveBeside(const fs::path& path) const {
    const ImagePaths paths(path);
    // If a run stops before IMAGE.info is rewritten, the old digests no longer match the new side
    // files, and `parse` refuses them.
    peer::writeWholeFile(paths.map, used.bits);
    peer::writeWholeFile(paths.sums, sums);
    peer::writeWholeFile(paths.key, journalKey);
    std::ostringstream info;
    info << "block-size " << blockSize << "\nblock-count " << blockCount << "\ndevice " << device << "\ndrive "
         << drivePath << "\n"
         << kMapDigest << " " << sha256Hex(used.bits) << "\n"
         << kSumsDigest << " " << sha256Hex(sums) << "\n"
         << kKeyDigest << " " << sha256Hex(journalKey) << "\n";
    peer::writeWholeFile(paths.info, info.str());
}

std::string Image::unboundNote(const fs::path& path) {
    return path.string() + ": its side files are not bound to it (an image of an earlier kpeer: " +
           path.string() + ".info has no digests of them)";
}

std::vector<uint64_t> Image::usedBlocks() const {
    std::vector<uint64_t> out;
    // Map bits at or beyond `blockCount` are ignored.
    for (uint64_t n = 0; n < blockCount; ++n)
        if (used.bit(n)) out.push_back(n);
    return out;
}

std::vector<peer::BlockSum> Image::blockSums() const {
    std::vector<peer::BlockSum> out;
    for (uint64_t n : usedBlocks())
        if (n <= UINT32_MAX) out.push_back({static_cast<uint32_t>(n), digest(n)});
    return out;
}

int openRegularFile(const fs::path& path, int flags) {
    // O_NOFOLLOW makes a link in the final component fail with ELOOP. O_NONBLOCK keeps the open
    // from waiting on a FIFO. The mode 0644 matters only when O_CREAT is passed.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP) throw NotRegularFile(path);
        return -1;
    }
    struct stat st = {};
    const bool known = ::fstat(fd, &st) == 0;
    // O_NONBLOCK is cleared only once the file is known to be regular. A failing fcntl falls
    // through with its own errno.
    if (known && S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return fd;
    // errno is saved because close may change it before the caller reads it.
    const int error = errno;
    ::close(fd);
    // An fstat or fcntl failure returns -1 with that call's errno. Only a file that stat shows to
    // be non-regular throws.
    if (known && !S_ISREG(st.st_mode)) throw NotRegularFile(path);
    errno = error;
    return -1;
}

BlockFile::BlockFile(const fs::path& path, Mode mode)
    : path_(path),
      fd_(mode == Read ? openRegularFile(path, O_RDONLY)
                       : ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw peer::Error(systemError("cannot open", path));
}

// Copying is deleted, so exactly one BlockFile closes each descriptor.
BlockFile::~BlockFile() { ::close(fd_); }

void BlockFile::resize(uint64_t bytes) {
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) throw peer::Error(systemError("cannot size", path_));
}

void BlockFile::clear(uint64_t offset, uint64_t count) const {
    // Punching a hole with the size kept leaves the file length unchanged. A count of 0 returns at
    // once, without any call.
    if (count == 0 ||
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(count)) == 0)
        return;
    if (errno != EOPNOTSUPP && errno != ENOSYS) throw peer::Error(systemError("cannot write", path_));
    // The zero buffer is at most 1 MiB: clearing 1.5 MiB writes 1 MiB and then 0.5 MiB.
    const peer::Bytes zeros(std::min<uint64_t>(count, 1u << 20), '\0');
    for (uint64_t done = 0; done < count; done += zeros.size())
        write(offset + done, zeros.data(), static_cast<std::size_t>(std::min<uint64_t>(zeros.size(), count - done)));
}

peer::Bytes BlockFile::read(uint64_t offset, std::size_t count) const {
    peer::Bytes data(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd_, &data[got], count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw peer::Error(systemError("cannot read", path_));
        // A file that ends early is an error naming the byte the read needed to reach, not a short
        // result.
        if (n == 0) throw peer::Error(path_.string() + " ends before byte " + std::to_string(offset + count));
        got += static_cast<std::size_t>(n);
    }
    return data;
}

void BlockFile::write(uint64_t offset, const char* data, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd_, data + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw peer::Error(systemError("cannot write", path_));
        // pwrite may write fewer bytes than asked, so the loop resumes at the next unwritten byte.
        done += static_cast<std::size_t>(n);
    }
}

uint64_t BlockFile::size() const {
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) throw peer::Error(systemError("cannot read", path_));
    return static_cast<uint64_t>(st.st_size);
}

void BlockFile::sync() const {
    if (::fsync(fd_) != 0) throw peer::Error(systemError("cannot write", path_));
}

// This is a function-try-block. If a later member fails to open, the members already built are
// destroyed and their descriptors closed before the handler runs.
SideFiles::SideFiles(const ImagePaths& paths) try
    : info(paths.info, BlockFile::Read),
      map(paths.map, BlockFile::Read),
      sums(paths.sums, BlockFile::Read),
      key(paths.key, BlockFile::Read) {
} catch (const NotRegularFile&) {
    // NotRegularFile derives from peer::Error, so it is caught first and passes through without
    // the hint.
    throw;
} catch (const peer::Error& e) {
    throw peer::Error(std::string(e.what()) + " (is it a kpeer image?)");
}

}  // namespace kpeer
