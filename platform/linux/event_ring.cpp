/*
 * Stores numbered text lines in a bounded file: a fixed-size text header holding the bounds and
 * record numbers, then a circular region addressed by positions that only grow. Appends drop whole
 * oldest lines and save the header before overwriting their bytes, then write the line and save
 * the header again. locate bisects by position, moves each probe to the next line start and
 * compares its leading number, then scans the rest with LineCursor. LineCursor reads forward in
 * slices that double up to 64 KiB. Parsing checks the header invariants the other methods rely on.
 */
#include "platform/linux/event_ring.h"

#include <algorithm>
#include <sstream>

#include "platform/linux/host_files.h"

namespace platform {

namespace {

const std::string kMagic = "KEVT1";
// Below this many bytes a search reads the lines one after another.
constexpr std::uint64_t kScanSpan = 16384;
constexpr std::size_t kLargestSlice = 65536;

std::string formatHeader(const RingHeader& h) {
  std::string text = kMagic + " max " + std::to_string(h.maxSize) + " start " + std::to_string(h.start) +
                     " end " + std::to_string(h.end) + " oldest " + std::to_string(h.oldest) + " next " +
                     std::to_string(h.next);
  // Pads with spaces to exactly headerSize bytes including the final newline, so writeHeader
  // overwrites the same bytes each time and never reaches the ring, which begins at headerSize.
  text.resize(EventRing::headerSize - 1, ' ');
  text.push_back('\n');
  return text;
}

std::optional<RingHeader> parseHeader(const std::string& text) {
  std::istringstream in(text);
  std::string magic, max, start, end, oldest, next;
  RingHeader h;
  // Each value follows its name word; stream extraction skips the padding spaces and the trailing
  // newline.
  if (!(in >> magic >> max >> h.maxSize >> start >> h.start >> end >> h.end >> oldest >> h.oldest >> next >> h.next))
    return std::nullopt;
  const bool named = magic == kMagic && max == "max" && start == "start" && end == "end" && oldest == "oldest" &&
                     next == "next";
  // Rejects headers no sequence of operations could produce: a size outside the limits, end before
  // start, more bytes held than the capacity, oldest past next, or a line count that disagrees
  // with whether the byte range is empty.
  if (!named || h.maxSize < EventRing::smallestMaxSize || h.maxSize > EventRing::largestMaxSize ||
      h.start > h.end || h.end - h.start > h.capacity() || h.oldest > h.next ||
      (h.count() == 0) != (h.start == h.end))
    return std::nullopt;
  return h;
}

}  // namespace

std::uint64_t RingHeader::capacity() const { return maxSize - EventRing::headerSize; }

std::optional<std::uint32_t> lineNumber(const std::string& text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 10 && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  // Accepts one to ten leading digits followed by a tab or the end of the text. For example,
  // "42\tdisk" gives 42, while "42x", "\t" and any eleven-digit prefix give none; 4294967296 fails
  // the UINT32_MAX test.
  if (i == 0 || n > UINT32_MAX || (i < text.size() && text[i] != '\t')) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<EventRing> EventRing::open(const std::filesystem::path& file, bool writable) {
  if (writable) {
    // Appending nothing creates a missing file without altering an existing one.
    auto created = host::appendFile(file, "");
    if (!created) return created;
  }
  auto f = host::HostFile::open(file, writable);
  if (!f) return f.status();
  std::string text(headerSize, '\0');
  auto n = f->readAt(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (!n) return n.status();
  RingHeader header;
  header.maxSize = defaultMaxSize;
  // A zero-byte file is a fresh log with the default maximum size; a file shorter than headerSize
  // or with an unparsable header is reported as Crc.
  if (*n != 0) {
    auto parsed = *n == headerSize ? parseHeader(text) : std::nullopt;
    if (!parsed) return Result<EventRing>::failure(err::Crc);
    header = *parsed;
  }
  return EventRing(std::move(*f), header);
}

bool EventRing::headerless(const std::filesystem::path& file) {
  auto f = host::HostFile::open(file, false);
  if (!f) return false;
  std::string text(kMagic.size() + 1, '\0');
  auto n = f->readAt(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  // Compares only the bytes actually read against the same prefix of the magic and a space, so a
  // file that could still begin a header is not called headerless; an empty or unopenable file
  // gives false.
  return n && *n != 0 && text.compare(0, *n, kMagic + " ", 0, *n) != 0;
}

Status EventRing::rewrite(const std::filesystem::path& file, std::uint64_t maxSize,
                          const std::vector<std::string>& lines, std::uint32_t next, std::uint64_t from) {
  if (maxSize < smallestMaxSize || maxSize > largestMaxSize) return Status::failure(err::InvalidParameter);
  RingHeader h;
  h.maxSize = maxSize;
  // From a multiple of the capacity, so that the lines lie in order after
  // the header.
  h.start = h.end = (from + h.capacity() - 1) / h.capacity() * h.capacity();
  // For example, maxSize 4096 gives capacity 3968, and from 5000 rounds up to start 7936, at ring
  // offset 0, so the body lands right after the header in one piece.
  h.oldest = h.next = next;
  std::size_t first = lines.size();
  // Walks back from the newest line, counting each line plus its newline, and stops before the
  // first that would overflow; lines[first..] is then the newest run that fits, possibly empty.
  for (std::uint64_t used = 0; first > 0 && used + lines[first - 1].size() + 1 <= h.capacity(); --first)
    used += lines[first - 1].size() + 1;
  std::string body;
  for (std::size_t i = first; i < lines.size(); ++i) body += lines[i] + '\n';
  h.end += body.size();
  // The kept lines take the numbers just below next, so the newest is next - 1.
  h.oldest = static_cast<std::uint32_t>(next - (lines.size() - first));
  return host::replaceFile(file, formatHeader(h) + body);
}

Status EventRing::read(std::uint64_t position, char* out, std::size_t count) const {
  while (count > 0) {
    // Splits the range where it wraps. With capacity 3968, reading 100 bytes at position 3900
    // reads 68 bytes at ring offset 3900, then 32 at offset 0.
    const std::uint64_t at = position % header_.capacity();
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, header_.capacity() - at));
    auto n = file_.readAt(headerSize + at, reinterpret_cast<std::uint8_t*>(out), piece);
    if (!n) return n.status();
    // A short read means the file ends inside the ring region.
    if (*n != piece) return Status::failure(err::Crc);
    position += piece;
    out += piece;
    count -= piece;
  }
  return Status::success();
}

Status EventRing::write(std::uint64_t position, const char* data, std::size_t count) const {
  while (count > 0) {
    const std::uint64_t at = position % header_.capacity();
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, header_.capacity() - at));
    auto n = file_.writeAt(headerSize + at, reinterpret_cast<const std::uint8_t*>(data), piece);
    if (!n) return n.status();
    position += piece;
    data += piece;
    count -= piece;
  }
  return Status::success();
}

Status EventRing::writeHeader() const {
  const std::string text = formatHeader(header_);
  auto n = file_.writeAt(0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return n ? Status::success() : n.status();
}

Result<std::uint64_t> EventRing::lineStartFrom(std::uint64_t position) const {
  // At or before start the answer is start. A newline just before position means a line begins
  // there; otherwise the cursor skips the rest of the partial line and reports where the next
  // begins, which is end inside the last line.
  if (position <= header_.start) return header_.start;
  char before = 0;
  if (auto s = read(position - 1, &before, 1); !s) return s;
  if (before == '\n') return position;
  LineCursor rest(*this, position);
  auto partial = rest.next();
  if (!partial) return partial.status();
  return rest.position();
}

Result<std::uint32_t> EventRing::numberAt(std::uint64_t position) const {
  // Eleven bytes hold ten digits and the tab lineNumber requires; fewer are read near the end of
  // the log.
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(11, header_.end - position)), '\0');
  if (auto s = read(position, text.data(), text.size()); !s) return s;
  auto n = lineNumber(text);
  if (!n) return Result<std::uint32_t>::failure(err::Crc);
  return *n;
}

Result<std::uint64_t> EventRing::locate(std::uint32_t number) const {
  if (number < header_.oldest || number >= header_.next) return Result<std::uint64_t>::failure(err::InvalidParameter);
  // The line starts in [lo, hi); the line at lo is numbered at most `number`.
  std::uint64_t lo = header_.start, hi = header_.end;
  // Bisects while the span exceeds kScanSpan; each probe is moved to the next line start, whose
  // number decides which half keeps the target.
  while (hi - lo > kScanSpan) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto at = lineStartFrom(mid);
    if (!at) return at;
    // No line starts in [mid, hi), so the target starts before mid.
    if (*at >= hi) {
      hi = mid;
      continue;
    }
    auto n = numberAt(*at);
    if (!n) return n.status();
    if (*n == number) return *at;
    // lo moves only to a line numbered below the target, keeping the invariant; otherwise the
    // target precedes *at, and since *at is the first start at or after mid, it starts before mid.
    if (*n < number) lo = *at;
    else hi = mid;
  }
  // Scans the remaining span; reaching a larger number or the end means a line the header counts
  // is missing, reported as Crc.
  LineCursor cursor(*this, lo);
  while (cursor.position() < hi) {
    const std::uint64_t at = cursor.position();
    auto line = cursor.next();
    if (!line) return line.status();
    if (!*line) break;
    auto n = lineNumber(**line);
    if (!n || *n > number) break;
    if (*n == number) return at;
  }
  return Result<std::uint64_t>::failure(err::Crc);
}

Status EventRing::append(const std::string& line) {
  const std::uint64_t need = line.size() + 1;
  if (need > header_.capacity()) return Status::failure(err::InvalidParameter);
  // Drops oldest lines until end + need - start fits. For example, with capacity 3968, start 0,
  // end 3950 and a 49-character line, lines go until start reaches at least 32. Because need is at
  // most the capacity, the loop stops by the time the cursor reaches end.
  if (header_.end + need - header_.start > header_.capacity()) {
    LineCursor oldest(*this, header_.start);
    while (header_.end + need - oldest.position() > header_.capacity()) {
      auto gone = oldest.next();
      if (!gone) return gone.status();
      ++header_.oldest;
    }
    header_.start = oldest.position();
    // The oldest lines are let go before their bytes are overwritten.
    if (auto s = writeHeader(); !s) return s;
  }
  const std::string text = line + '\n';
  if (auto s = write(header_.end, text.data(), text.size()); !s) return s;
  // end and next advance only after the bytes are written, and the final header write makes the
  // line part of the log.
  header_.end += need;
  ++header_.next;
  return writeHeader();
}

Status EventRing::keepNewest(std::uint32_t keep) {
  if (header_.count() <= keep) return Status::success();
  // With next 101 and keep 10, the first kept line is 91; keep 0 moves start to end without a
  // search.
  const std::uint32_t first = header_.next - keep;
  auto at = keep == 0 ? Result<std::uint64_t>(header_.end) : locate(first);
  if (!at) return at.status();
  header_.start = *at;
  header_.oldest = first;
  return writeHeader();
}

Result<std::optional<std::string>> LineCursor::next() {
  using R = Result<std::optional<std::string>>;
  const std::uint64_t end = ring_.header().end;
  if (position_ >= end) return std::optional<std::string>();
  // The buffer is reused only when position lies inside it or just past it; any other jump starts
  // an empty buffer at position.
  if (position_ < bufferAt_ || position_ > bufferAt_ + buffer_.size()) {
    buffer_.clear();
    bufferAt_ = position_;
  }
  for (;;) {
    const std::size_t from = static_cast<std::size_t>(position_ - bufferAt_);
    const std::size_t newline = buffer_.find('\n', from);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(from, newline - from);
      position_ = bufferAt_ + newline + 1;
      return std::optional<std::string>(std::move(line));
    }
    const std::uint64_t have = bufferAt_ + buffer_.size();
    if (have >= end) return R::failure(err::Crc);  // a line without its end
    // Bytes already handed out go before the buffer grows.
    buffer_.erase(0, from);
    bufferAt_ = position_;
    // Reads at most slice_ bytes and never past end. Slices start at 512 and double per refill up
    // to 64 KiB, so short scans read little and long ones need few reads.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(slice_, end - have));
    slice_ = std::min(slice_ * 2, kLargestSlice);
    const std::size_t old = buffer_.size();
    buffer_.resize(old + count);
    if (auto s = ring_.read(have, buffer_.data() + old, count); !s) return s;
  }
}

}  // namespace platform
