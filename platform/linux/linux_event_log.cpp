/*
 * Keeps event logs in bounded ring files managed by EventRing, one text line per record with
 * TAB-separated fields and escaped strings. Every operation goes through withLog, which takes the
 * lock file (shared for reads, exclusive for changes) and opens the ring. When the open fails with
 * err::Crc on a headerless file, withLog goes round once more under the exclusive lock and
 * converts the old layout first. The free functions append, trim, resize and read through withLog.
 * FileView takes a fresh shared lock on each call and remembers the next record number and its
 * byte position, so a later read resumes without searching.
 */
#include "platform/linux/linux_event_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "platform/event_log_view.h"
#include "platform/linux/event_ring.h"
#include "platform/linux/host_files.h"

namespace platform {

namespace {

// Separates the strings in the last field; escape writes it as "\s", so a string that contains it
// does not split.
constexpr char kStringSeparator = '\x1f';

// The backslash is doubled so that unescape can tell an escape from a literal backslash. TAB would
// split fields and a newline would split records. Example: "a<TAB>b" is stored as the four
// characters a, \, t, b.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case kStringSeparator: out += "\\s"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as it is. Any other escaped character stands for
    // itself, so "\\" gives one backslash and "\q" gives "q".
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 's' ? kStringSeparator : c);
  }
  return out;
}

// Always returns one more field than there are separators: "" gives one empty field, and
// "a<TAB><TAB>b" gives three fields with an empty one in the middle.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::string computerName() {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "KMACHINE";
  return buf;
}

// One record as its line, without the line end.
std::string formatRecord(const EventRecord& r) {
  // Writes eight fields: number, time, kind, category, event id in hex with "0x", source, computer
  // name, and the joined strings. The computer name is taken at write time and is never read back
  // by parseRecord.
  std::ostringstream out;
  out << r.number << '\t' << r.time << '\t' << static_cast<unsigned>(r.kind) << '\t' << r.category << '\t'
      << std::hex << "0x" << r.eventId << std::dec << '\t' << escape(r.source) << '\t' << escape(computerName())
      << '\t';
  // Puts a separator before every string but the first; a record with no strings leaves the last
  // field empty.
  for (std::size_t i = 0; i < r.strings.size(); ++i) out << (i ? std::string(1, kStringSeparator) : "") << escape(r.strings[i]);
  return out.str();
}

EventRecord parseRecord(const std::string& line) {
  auto f = split(line, '\t');
  // Escaping keeps raw TABs out of the fields, so a well-formed line splits into exactly eight.
  if (f.size() != 8) throw std::runtime_error("bad event record: " + line);
  EventRecord r;
  r.number = static_cast<std::uint32_t>(std::stoul(f[0]));
  r.time = std::stoll(f[1]);
  r.kind = static_cast<EventKind>(std::stoul(f[2]));
  r.category = static_cast<std::uint16_t>(std::stoul(f[3]));
  // With base 16, stoul accepts the "0x" prefix that formatRecord writes.
  r.eventId = static_cast<std::uint32_t>(std::stoul(f[4], nullptr, 16));
  r.source = unescape(f[5]);
  // An empty field is read as no strings, because split would otherwise yield one empty string.
  if (!f[7].empty())
    for (const auto& s : split(f[7], kStringSeparator)) r.strings.push_back(unescape(s));
  // The stored size is recomputed here; readRecords measures its maxBytes budget with it.
  r.storedSize = storedRecordSize(r.source, r.strings);
  return r;
}

std::filesystem::path lockPath(const std::filesystem::path& file) { return file.string() + ".lock"; }

// Any parse exception, including those from stoul and stoll, is reported as err::Crc; withLog
// takes that code as the sign of a possible old layout.
Result<EventRecord> recordOf(const std::string& line) {
  try {
    return parseRecord(line);
  } catch (const std::exception&) {
    return Result<EventRecord>::failure(err::Crc);
  }
}

// A log of the earlier layout, one line per record and no header, becomes a
// log of the default size holding its newest records. The caller holds the
// exclusive lock.
Status convertHeaderless(const std::filesystem::path& file) {
  auto text = host::readFile(file);
  if (!text) return text.status();
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  // Each parsed line sets next to its number plus one, so the last line decides. For example,
  // lines numbered 7, 8, 9 give 10. An empty log keeps 1.
  std::uint32_t next = 1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto record = recordOf(line);
    // One unparsable line stops the conversion before rewrite, so the file stays as it was.
    if (!record) return record.status();
    next = record->number + 1;
    lines.push_back(line);
  }
  return EventRing::rewrite(file, EventRing::defaultMaxSize, lines, next, 0);
}

// Runs `use` on the log under its lock (exclusive for a change); a log of the
// earlier layout is first taken over, under the exclusive lock.
template <class Use>
auto withLog(const std::filesystem::path& file, bool exclusive, Use&& use) -> decltype(use(std::declval<EventRing&>())) {
  // Runs at most twice: a first pass with the requested lock, then one pass under the exclusive
  // lock to take over.
  for (bool takeOver = false;; takeOver = true) {
    // The lock lives only for one pass, so the second pass takes it anew and exclusively.
    host::FileLock lock(lockPath(file), exclusive || takeOver);
    if (!lock.status()) return lock.status();
    // Checked again under the exclusive lock, since another process may have converted the file
    // between the passes.
    if (takeOver && EventRing::headerless(file))
      if (auto s = convertHeaderless(file); !s) return s;
    auto ring = EventRing::open(file, exclusive);
    if (ring) return use(*ring);
    // Only a Crc failure on a headerless file in the first pass goes round again; every other
    // failure is returned.
    if (takeOver || ring.error() != err::Crc || !EventRing::headerless(file)) return ring.status();
  }
}

// Reads records forward from a line start until the next one would pass
// maxBytes; `position` ends past the last record taken.
Result<std::vector<EventRecord>> readRecords(const EventRing& ring, std::uint64_t& position, std::size_t maxBytes) {
  // Stops quietly at the first record that would pass maxBytes. position moves only past records
  // that were taken. Example: with maxBytes 100 and records of 40 bytes each, two are returned and
  // position rests at the third.
  std::vector<EventRecord> out;
  std::size_t used = 0;
  LineCursor cursor(ring, position);
  for (;;) {
    auto line = cursor.next();
    if (!line) return line.status();
    if (!*line) break;
    auto record = recordOf(**line);
    if (!record) return record.status();
    if (used + record->storedSize > maxBytes) break;
    used += record->storedSize;
    out.push_back(std::move(*record));
    position = cursor.position();
  }
  return out;
}

// Reads the log file under a shared lock at each call; keeps where its next
// record lies, so that reading on costs only what is read.
class FileView : public EventLogView {
 public:
  explicit FileView(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::uint32_t> recordCount() override {
    return withLog(file_, false, [](EventRing& ring) -> Result<std::uint32_t> { return ring.header().count(); });
  }
  Result<std::uint32_t> oldestRecord() override {
    return withLog(file_, false, [](EventRing& ring) -> Result<std::uint32_t> {
      // The header's oldest number means nothing while the log is empty, so 0 is returned then.
      return ring.header().count() == 0 ? 0u : ring.header().oldest;
    });
  }
  Status seek(std::uint32_t record) override {
    return withLog(file_, false, [&](EventRing& ring) -> Status {
      // When locate fails, next_ and position_ keep their earlier values.
      auto at = ring.locate(record);
      if (!at) return at.status();
      next_ = record;
      position_ = *at;
      return Status::success();
    });
  }
  Result<std::vector<EventRecord>> readForward(std::size_t maxBytes) override {
    using R = Result<std::vector<EventRecord>>;
    return withLog(file_, false, [&](EventRing& ring) -> R {
      const RingHeader& h = ring.header();
      // EOF when the cursor is past the newest record or the log is empty.
      if (next_ >= h.next || h.count() == 0) return R::failure(err::HandleEof);
      std::uint64_t at = h.start;
      // A next_ of 0, or one at or below the oldest kept record (for example after a trim), starts
      // at the front of the ring.
      if (next_ > h.oldest) {
        auto found = knownPosition(ring);
        if (!found) return found.status();
        at = *found;
      }
      auto records = readRecords(ring, at, maxBytes);
      if (!records) return records;
      // The log has records, but the first one is larger than maxBytes; nothing is consumed, so a
      // retry with a bigger buffer reads it.
      if (records->empty()) return R::failure(err::InsufficientBuffer);
      next_ = records->back().number + 1;
      position_ = at;
      return records;
    });
  }

 private:
  // Where record next_ lies: the kept position while that record is still
  // there, else found again.
  Result<std::uint64_t> knownPosition(const EventRing& ring) const {
    // Reads up to 11 bytes at the kept position and reuses that position only when the line there
    // carries the number next_, since trimming or wrapping may have moved the data.
    const RingHeader& h = ring.header();
    if (position_ >= h.start && position_ < h.end) {
      char digits[11] = {};
      // Clipped to the bytes left before the ring's end.
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof digits, h.end - position_));
      if (ring.read(position_, digits, count) && lineNumber(std::string(digits, count)) == next_) return position_;
    }
    return ring.locate(next_);
  }

  std::filesystem::path file_;
  std::uint32_t next_ = 0;  // the record the next read starts at; 0: the oldest
  // Byte position of record next_; it is trusted only after knownPosition has checked it.
  std::uint64_t position_ = 0;
};

}  // namespace

Status appendEventRecord(const std::filesystem::path& file, EventRecord record) {
  return withLog(file, true, [&](EventRing& ring) {
    // The number comes from the header under the exclusive lock, so concurrent appenders never
    // share a number.
    record.number = ring.header().next;
    // A time of 0 is replaced by the current time.
    if (record.time == 0) record.time = std::time(nullptr);
    return ring.append(formatRecord(record));
  });
}

Status trimEventRecords(const std::filesystem::path& file, std::size_t keep) {
  return withLog(file, true, [&](EventRing& ring) {
    // Clamped before the cast, so a keep value above 32 bits means "all" instead of wrapping.
    return ring.keepNewest(static_cast<std::uint32_t>(std::min<std::size_t>(keep, UINT32_MAX)));
  });
}

Status resizeEventLog(const std::filesystem::path& file, std::uint64_t maxSize) {
  return withLog(file, true, [&](EventRing& ring) -> Status {
    // Collects every line from the front, then rewrites the file at the new size with the same
    // next number.
    std::vector<std::string> lines;
    LineCursor cursor(ring, ring.header().start);
    for (;;) {
      auto line = cursor.next();
      if (!line) return line.status();
      if (!*line) break;
      lines.push_back(std::move(**line));
    }
    return EventRing::rewrite(file, maxSize, lines, ring.header().next, ring.header().end);
  });
}

Result<std::uint64_t> eventLogMaxSize(const std::filesystem::path& file) {
  return withLog(file, false, [](EventRing& ring) -> Result<std::uint64_t> { return ring.header().maxSize; });
}

Result<std::vector<EventRecord>> readEventRecords(const std::filesystem::path& file) {
  return withLog(file, false, [](EventRing& ring) {
    std::uint64_t at = ring.header().start;
    // SIZE_MAX as the limit means every record is read.
    return readRecords(ring, at, SIZE_MAX);
  });
}

std::unique_ptr<EventSource> FileEventLog::registerSource(const std::string& name) {
  // Every source, whatever its name, writes to Application.evt; the empty append fails, and null
  // is returned, when that file cannot be appended to.
  const auto file = dir_ / "Application.evt";
  if (!host::appendFile(file, "")) return nullptr;
  return std::make_unique<RecordSource>(name, [file](EventRecord r) { return appendEventRecord(file, std::move(r)); });
}

Result<std::unique_ptr<EventLogView>> FileEventLog::open(const std::string& log) {
  const auto file = dir_ / (log + ".evt");
  std::error_code ec;
  // Opening never creates a log; only an existing regular file counts.
  if (!std::filesystem::is_regular_file(file, ec))
    return Result<std::unique_ptr<EventLogView>>::failure(err::FileNotFound);
  return std::unique_ptr<EventLogView>(std::make_unique<FileView>(file));
}

std::unique_ptr<MessageFile> FileEventLog::loadMessageFile(const std::string& valueAsStored) {
  // Values that loadableMessageValue refuses give FileNotFound, and non-.msg paths give
  // InvalidParameter. A read failure returns null without setting the error here, and a catalog
  // that fails to parse gives InvalidParameter.
  if (!loadableMessageValue(valueAsStored)) {
    setLastError(err::FileNotFound);
    return nullptr;
  }
  const auto path = files_->hostPath(valueAsStored);
  if (path.extension() != ".msg") {
    setLastError(err::InvalidParameter);
    return nullptr;
  }
  auto text = host::readFile(path);
  if (!text) return nullptr;
  try {
    return std::make_unique<CatalogMessageFile>(*text);
  } catch (const std::exception&) {
    setLastError(err::InvalidParameter);
    return nullptr;
  }
}

}  // namespace platform
