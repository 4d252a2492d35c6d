// A volume image as kpeer keeps it: IMAGE holds every in-use block at its
// offset (block number times block size; a sparse file), and beside it
// IMAGE.info (block size, block count, device, drive path and the SHA-256
// of each other side file, which binds them to it), IMAGE.map (the in-use
// map as the agent sent it), IMAGE.sums (16 bytes of MD5 per block) and
// IMAGE.key (the change-tracking key of the backup).
#pragma once

#include "peer/backup_exchange.h"
#include "peer/bytes.h"
#include "peer/errors.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kpeer {

namespace fs = boost::filesystem;

// An image's files, by the path of the image.
struct ImagePaths {
    explicit ImagePaths(const fs::path& image);
    fs::path image, info, map, sums, key;
    // The image, then its side files, .info last: the order in which a
    // new image takes the places of an old one.
    std::vector<fs::path> all() const { return {image, map, sums, key, info}; }
};

// The existing image (a regular file) that `path` would be a file of (a
// side file, the lock, or a run's temporary file IMAGE.part... or
// IMAGE.old...); the shortest such name when there are several.
std::optional<fs::path> imageOwning(const fs::path& path);

// The hex SHA-256 of `data`, as IMAGE.info gives the side files'.
std::string sha256Hex(const peer::Bytes& data);

struct SideFiles;

class Image {
public:
    static constexpr std::size_t kDigestLength = 16;
    static constexpr std::size_t kKeyLength = 56;

    Image() = default;
    Image(uint32_t blockSize, uint64_t blockCount);

    // Reads the side files of `image` from `files` and checks that they fit
    // together and match the digests in IMAGE.info, when it has them.
    static Image load(const fs::path& image, const SideFiles& files);
    // The same from the side files' bytes (`paths` name them in errors).
    static Image parse(const ImagePaths& paths, const peer::Bytes& info, peer::Bytes map, peer::Bytes sums,
                       peer::Bytes key);
    // The digests of .map, .sums and .key that the IMAGE.info `info`
    // binds, in that order; empty ones when it binds none.
    static std::vector<std::string> boundDigests(const peer::Bytes& info);
    // Writes and syncs the files beside `image` (not the image itself),
    // IMAGE.info last.
    void saveBeside(const fs::path& image) const;
    // False for an image of an earlier kpeer, whose .info has no digests.
    bool bound() const { return bound_; }
    // The line that tells so, about the image at `path`.
    static std::string unboundNote(const fs::path& path);

    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    std::string device;
    std::string drivePath;
    peer::BlockMapBits used;
    peer::Bytes sums;        // kDigestLength bytes per block
    peer::Bytes journalKey;  // kKeyLength bytes

    uint64_t byteSize() const { return blockCount * blockSize; }
    bool inUse(uint64_t block) const { return block < blockCount && used.bit(block); }
    // The in-use blocks below the block count, ascending.
    std::vector<uint64_t> usedBlocks() const;
    peer::Bytes digest(uint64_t block) const { return sums.substr(block * kDigestLength, kDigestLength); }
    void setDigest(uint64_t block, std::string_view digest) {
        sums.replace(block * kDigestLength, kDigestLength, digest.data(), kDigestLength);
    }
    // The digests of the in-use blocks, as a server serves them.
    std::vector<peer::BlockSum> blockSums() const;

private:
    bool bound_ = true;
};

// A file of an image that is a link, a FIFO, a device or a directory.
class NotRegularFile : public peer::Error {
public:
    explicit NotRegularFile(const fs::path& path) : peer::Error(path.string() + " is not a regular file") {}
};

// Opens `path` as it stands: no link followed, no FIFO or device waited on
// (opened without blocking, which is cleared again), nothing but a regular
// file taken (NotRegularFile). -1 with errno set when the
// open fails otherwise.
int openRegularFile(const fs::path& path, int flags);

// An open file for block reads and writes at offsets; a file read is opened
// by openRegularFile.
class BlockFile {
public:
    enum Mode { Read, Create };
    BlockFile(const fs::path& path, Mode mode);
    ~BlockFile();
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    void resize(uint64_t bytes);
    // Makes `count` bytes at `offset` read as zeros, as a hole where the
    // file system has them.
    void clear(uint64_t offset, uint64_t count) const;
    peer::Bytes read(uint64_t offset, std::size_t count) const;
    void write(uint64_t offset, const peer::Bytes& data) const { write(offset, data.data(), data.size()); }
    void write(uint64_t offset, const char* data, std::size_t count) const;
    void sync() const;
    uint64_t size() const;
    // The whole file, from its start.
    peer::Bytes readAll() const { return read(0, size()); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_;
};

// The side files of an image, opened: read from these descriptors, they
// stay the files that were in place when they were opened, whatever
// replaces the names since.
struct SideFiles {
    explicit SideFiles(const ImagePaths& paths);
    BlockFile info, map, sums, key;
};

}  // namespace kpeer
