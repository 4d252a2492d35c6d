/*
 * Keeps a snapshot's copy-on-write area in three files: the host pieces that held the volume, a
 * sparse diff file of old chunk bytes, and a shared mapped bitmap with a header. open checks the
 * header against the pieces, maps the whole map, and opens the diff file and the live volume
 * bytes. preserve copies a chunk's bytes before they are overwritten and then sets its bit. The
 * failed flag marks the area unusable for every process mapping it.
 */
#include "platform/linux/diff_area.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/linux/host_files.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

// Header layout: magic at 0, 64-bit length at 8, 32-bit chunk size at 16, 32-bit failed flag at
// 20; the bitmap starts at byte 32.
constexpr char kMagic[8] = {'K', 'S', 'N', 'A', 'P', 'M', 'A', 'P'};
constexpr std::size_t kHeader = 32, kLengthAt = 8, kChunkAt = 16, kFailedAt = 20;

fs::path fileOf(const fs::path& dir, const std::string& object, const char* ext) {
  return dir / (object + ext);
}

std::uint64_t chunksOf(std::uint64_t length, std::uint32_t chunkSize) {
  // Rounds up so that a partial last chunk counts: length 100000 with 65536-byte chunks gives 2.
  return (length + chunkSize - 1) / chunkSize;
}

// The bytes of a map: its header and a bit per chunk.
std::uint64_t mapBytes(std::uint64_t length, std::uint32_t chunkSize) {
  // A 1 GiB volume has 16384 chunks of 64 KiB, needing 2048 bitmap bytes, so its map is 2080
  // bytes.
  return kHeader + (chunksOf(length, chunkSize) + 7) / 8;
}

std::uint64_t lengthOf(const std::vector<Segment>& segments) {
  std::uint64_t length = 0;
  for (const auto& s : segments) length += s.length;
  return length;
}

// Sets the failed flag in a mapped map header; true when it was clear.
bool markFailed(std::uint8_t* header) {
  // The exchange returns the previous flag, so of several callers only the first sees 0 and gets
  // true.
  return __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(header + kFailedAt), 1u, __ATOMIC_ACQ_REL) == 0;
}

std::string extentsText(const std::vector<Segment>& segments) {
  std::ostringstream out;
  for (const auto& s : segments) out << s.fileOffset << ' ' << s.length << ' ' << s.file.string() << '\n';
  return out.str();
}

std::optional<std::vector<Segment>> parseExtents(const std::string& text) {
  std::vector<Segment> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Segment s;
    std::istringstream words(line);
    // Exactly one character must follow the length; everything after it, blanks included, is the
    // path.
    if (!(words >> s.fileOffset >> s.length) || words.get() != ' ') return std::nullopt;
    std::string path;
    std::getline(words, path);
    if (path.empty()) return std::nullopt;
    s.file = path;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Status DiffArea::create(const fs::path& dir, const std::string& object,
                        const std::vector<Segment>& segments) {
  const std::uint64_t length = lengthOf(segments);
  // Extents go first and the map last, so a map on disk implies the other two files were written.
  if (auto st = replaceFile(fileOf(dir, object, ".extents"), extentsText(segments)); !st) return st;
  const int fd = ::open(fileOf(dir, object, ".diff").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::failure(fromErrno(errno));
  ::close(fd);
  std::string map(mapBytes(length, kChunkSize), '\0');
  std::memcpy(&map[0], kMagic, sizeof kMagic);
  std::memcpy(&map[kLengthAt], &length, sizeof length);
  std::memcpy(&map[kChunkAt], &kChunkSize, sizeof kChunkSize);
  return replaceFile(fileOf(dir, object, ".map"), map);
}

bool DiffArea::exists(const fs::path& dir, const std::string& object) {
  std::error_code ec;
  return fs::is_regular_file(fileOf(dir, object, ".map"), ec);
}

void DiffArea::fail(const fs::path& dir, const std::string& object) {
  const int fd = ::open(fileOf(dir, object, ".map").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* p = MAP_FAILED;
  // Only the header is mapped, and only when the file is at least that long; the mapping outlives
  // the closed descriptor.
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kHeader))
    p = ::mmap(nullptr, kHeader, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  auto* header = static_cast<std::uint8_t*>(p);
  if (std::memcmp(header, kMagic, sizeof kMagic) == 0) markFailed(header);
  ::munmap(p, kHeader);
}

void DiffArea::remove(const fs::path& dir, const std::string& object) {
  // Failing first reaches handles that still map the file, since deleting it does not remove their
  // view.
  fail(dir, object);
  for (const char* ext : {".map", ".diff", ".extents"}) {
    std::error_code ec;
    fs::remove(fileOf(dir, object, ext), ec);
  }
}

Result<std::unique_ptr<DiffArea>> DiffArea::open(const fs::path& dir, const std::string& object) {
  using R = Result<std::unique_ptr<DiffArea>>;
  auto text = readFile(fileOf(dir, object, ".extents"));
  if (!text) return R(text.status());
  auto segments = parseExtents(*text);
  if (!segments) return R::failure(err::BadDb);
  std::unique_ptr<DiffArea> area(new DiffArea);
  area->segments_ = std::move(*segments);

  const fs::path map = fileOf(dir, object, ".map");
  int fd = ::open(map.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return R::failure(fromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader)) {
    ::close(fd);
    return R::failure(err::BadDb);
  }
  // Mapped shared, so bits and the flag set by other processes show here, and ours reach them.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return R::failure(fromErrno(errno));
  area->map_ = static_cast<std::uint8_t*>(p);
  area->mapSize_ = static_cast<std::size_t>(st.st_size);
  std::memcpy(&area->length_, area->map_ + kLengthAt, sizeof area->length_);
  std::memcpy(&area->chunkSize_, area->map_ + kChunkAt, sizeof area->chunkSize_);
  // The header must carry the magic, a nonzero chunk size and a length equal to the extents'
  // total, and the map must hold that length's bitmap; otherwise the area counts as damaged.
  if (std::memcmp(area->map_, kMagic, sizeof kMagic) != 0 || area->chunkSize_ == 0 ||
      lengthOf(area->segments_) != area->length_ ||
      mapBytes(area->length_, area->chunkSize_) > area->mapSize_)
    return R::failure(err::BadDb);

  auto diff = HostFile::open(fileOf(dir, object, ".diff"), true);
  if (!diff) return R(diff.status());
  area->diff_ = std::move(*diff);
  auto live = VolumeBytes::open(area->segments_, false);
  if (!live) return R(live.status());
  area->live_ = std::move(*live);
  return area;
}

DiffArea::~DiffArea() {
  if (map_) ::munmap(map_, mapSize_);
}

bool DiffArea::failed() const {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(map_ + kFailedAt), __ATOMIC_ACQUIRE) != 0;
}

bool DiffArea::fail() { return markFailed(map_); }

bool DiffArea::preserved(std::uint64_t chunk) const {
  // Bit chunk%8 of bitmap byte chunk/8: chunk 10 is bit 2 of byte 1.
  const std::uint8_t byte = __atomic_load_n(map_ + kHeader + chunk / 8, __ATOMIC_ACQUIRE);
  return (byte >> (chunk % 8)) & 1;
}

Status DiffArea::preserve(std::uint64_t chunk) {
  const std::uint64_t at = chunk * chunkSize_;
  if (at >= length_) return Status::success();
  // The last chunk may be short: length 100000 gives chunk 1 only 34464 bytes.
  std::vector<std::uint8_t> old(static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, length_ - at)));
  auto got = live_->readAt(at, old.data(), old.size());
  if (!got) return Status::failure(got.error());
  auto put = diff_.writeAt(at, old.data(), old.size());
  if (!put) return Status::failure(put.error());
  // The bit is set after the bytes are written, with release order, so a reader that sees it finds
  // them in the diff file.
  __atomic_or_fetch(map_ + kHeader + chunk / 8, static_cast<std::uint8_t>(1u << (chunk % 8)), __ATOMIC_RELEASE);
  return Status::success();
}

Result<std::size_t> DiffArea::readPreserved(std::uint64_t offset, std::uint8_t* buf, std::size_t count) const {
  auto got = diff_.readAt(offset, buf, count);
  // A short read means the range is not fully in the diff file and is reported as end of file, not
  // as a partial count.
  if (got && got.value() < count) return Result<std::size_t>::failure(err::HandleEof);
  return got;
}

}  // namespace platform::host
