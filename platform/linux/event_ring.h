// A log file of bounded size: a fixed text header, then a ring of text lines,
// one record each, every line beginning with its record's decimal number.
//
// Positions in the ring count bytes from the log's creation and never repeat;
// the byte at position p sits at headerSize + p % capacity. A line that does
// not fit pushes the oldest lines out; record numbers go on counting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/host_file.h"

namespace platform {

struct RingHeader {
  std::uint64_t maxSize = 0;           // the whole file's bound, header included
  std::uint64_t start = 0, end = 0;    // position of the oldest line, and past the newest
  std::uint32_t oldest = 1, next = 1;  // the oldest line's number, and the next line's

  std::uint64_t capacity() const;
  std::uint32_t count() const { return next - oldest; }
};

class EventRing {
 public:
  static constexpr std::size_t headerSize = 128;
  static constexpr std::uint64_t defaultMaxSize = 20u << 20;
  static constexpr std::uint64_t smallestMaxSize = 4096;
  static constexpr std::uint64_t largestMaxSize = 1ull << 32;

  // An empty file is an empty log of the default size; a writable open
  // creates a missing file. Crc when the header does not read as one.
  static Result<EventRing> open(const std::filesystem::path& file, bool writable);
  // True when the file holds lines without a header (the earlier layout).
  static bool headerless(const std::filesystem::path& file);
  // Replaces the file with a log of `maxSize` (InvalidParameter outside the
  // bounds above) holding the newest of `lines`
  // (oldest first) that fit; `next` is the number the next line takes, and
  // positions start at or after `from`.
  static Status rewrite(const std::filesystem::path& file, std::uint64_t maxSize,
                        const std::vector<std::string>& lines, std::uint32_t next, std::uint64_t from);

  const RingHeader& header() const { return header_; }
  // The position of line `number`; InvalidParameter when it is not in the log.
  Result<std::uint64_t> locate(std::uint32_t number) const;
  // Adds a line (no line end in it) numbered header().next, pushing out the
  // oldest lines until it fits; InvalidParameter when it cannot fit at all.
  Status append(const std::string& line);
  // Pushes out the oldest lines so that at most `keep` remain.
  Status keepNewest(std::uint32_t keep);

  // Bytes [position, position + count) of the ring; Crc when the file is short.
  Status read(std::uint64_t position, char* out, std::size_t count) const;

 private:
  EventRing(host::HostFile file, RingHeader header) : file_(std::move(file)), header_(header) {}
  Status write(std::uint64_t position, const char* data, std::size_t count) const;
  Status writeHeader() const;
  // The first line start at or after `position` (end when there is none).
  Result<std::uint64_t> lineStartFrom(std::uint64_t position) const;
  Result<std::uint32_t> numberAt(std::uint64_t position) const;

  host::HostFile file_;
  RingHeader header_;
};

// Reads a ring's lines forward from a line start, in growing slices, so that
// it costs about what it reads.
class LineCursor {
 public:
  LineCursor(const EventRing& ring, std::uint64_t position) : ring_(ring), position_(position) {}
  // The next line without its line end; none at the end of the log.
  Result<std::optional<std::string>> next();
  // The position of the line that next() gives.
  std::uint64_t position() const { return position_; }

 private:
  const EventRing& ring_;
  std::uint64_t position_;
  std::string buffer_;             // bytes from bufferAt_ on
  std::uint64_t bufferAt_ = 0;
  std::size_t slice_ = 512;
};

// The record number a line begins with; none when it does not.
std::optional<std::uint32_t> lineNumber(const std::string& text);

}  // namespace platform
