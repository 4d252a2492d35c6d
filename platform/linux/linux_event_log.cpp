#include "platform/linux/linux_event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "platform/event_log_view.h"
#include "platform/linux/host_files.h"

namespace platform {

namespace {

constexpr char kStringSeparator = '\x1f';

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
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 's' ? kStringSeparator : c);
  }
  return out;
}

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
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "KMACHINE";
  return buf;
}

std::string formatRecord(const EventRecord& r) {
  std::ostringstream out;
  out << r.number << '\t' << r.time << '\t' << static_cast<unsigned>(r.kind) << '\t' << r.category << '\t'
      << std::hex << "0x" << r.eventId << std::dec << '\t' << escape(r.source) << '\t' << escape(computerName())
      << '\t';
  for (std::size_t i = 0; i < r.strings.size(); ++i) out << (i ? std::string(1, kStringSeparator) : "") << escape(r.strings[i]);
  out << '\n';
  return out.str();
}

EventRecord parseRecord(const std::string& line) {
  auto f = split(line, '\t');
  if (f.size() != 8) throw std::runtime_error("bad event record: " + line);
  EventRecord r;
  r.number = static_cast<std::uint32_t>(std::stoul(f[0]));
  r.time = std::stoll(f[1]);
  r.kind = static_cast<EventKind>(std::stoul(f[2]));
  r.category = static_cast<std::uint16_t>(std::stoul(f[3]));
  r.eventId = static_cast<std::uint32_t>(std::stoul(f[4], nullptr, 16));
  r.source = unescape(f[5]);
  if (!f[7].empty())
    for (const auto& s : split(f[7], kStringSeparator)) r.strings.push_back(unescape(s));
  r.storedSize = storedRecordSize(r.source, r.strings);
  return r;
}

std::filesystem::path lockPath(const std::filesystem::path& file) { return file.string() + ".lock"; }

Result<std::vector<EventRecord>> parseRecords(const std::filesystem::path& file) {
  auto text = host::readFile(file);
  if (!text) return text.status();
  std::vector<EventRecord> out;
  std::istringstream in(*text);
  std::string line;
  try {
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(parseRecord(line));
  } catch (const std::exception&) {
    return Result<std::vector<EventRecord>>::failure(err::Crc);
  }
  return out;
}

// The last record line of the file ("" for an empty or missing file), read
// backwards from the end in chunks, so that an append costs the same however
// long the log has grown.
Result<std::string> lastLine(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : Result<std::string>::failure(fromErrno(errno));
  std::string tail;
  off_t end = ::lseek(fd, 0, SEEK_END);
  constexpr off_t chunk = 4096;
  Code error = end < 0 ? fromErrno(errno) : 0;
  while (error == 0 && end > 0) {
    const off_t from = std::max<off_t>(0, end - chunk);
    std::string piece(static_cast<std::size_t>(end - from), '\0');
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), from);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(piece.size())) {
      error = n < 0 ? fromErrno(errno) : err::Crc;
      break;
    }
    tail.insert(0, piece);
    end = from;
    const auto last = tail.find_last_not_of('\n');
    if (last != std::string::npos && tail.rfind('\n', last) != std::string::npos) break;
  }
  ::close(fd);
  if (error) return Result<std::string>::failure(error);
  const auto last = tail.find_last_not_of('\n');
  if (last == std::string::npos) return std::string();
  const auto newline = tail.rfind('\n', last);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return tail.substr(start, last + 1 - start);
}

class FileView : public RecordsView {
 public:
  explicit FileView(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  Result<std::vector<EventRecord>> load() override { return readEventRecords(file_); }

 private:
  std::filesystem::path file_;
};

}  // namespace

Status appendEventRecord(const std::filesystem::path& file, EventRecord record) {
  host::FileLock lock(lockPath(file), true);
  if (!lock.status()) return lock.status();
  auto last = lastLine(file);
  if (!last) return last.status();
  record.number = 1;
  if (!last->empty()) {
    try {
      record.number = parseRecord(*last).number + 1;
    } catch (const std::exception&) {
      return Status::failure(err::Crc);
    }
  }
  if (record.time == 0) record.time = std::time(nullptr);
  return host::appendFile(file, formatRecord(record));
}

Status trimEventRecords(const std::filesystem::path& file, std::size_t keep) {
  host::FileLock lock(lockPath(file), true);
  if (!lock.status()) return lock.status();
  auto records = parseRecords(file);
  if (!records) return records.status();
  std::string text;
  const std::size_t skip = records->size() > keep ? records->size() - keep : 0;
  for (std::size_t i = skip; i < records->size(); ++i) text += formatRecord((*records)[i]);
  return host::replaceFile(file, text);
}

Result<std::vector<EventRecord>> readEventRecords(const std::filesystem::path& file) {
  host::FileLock lock(lockPath(file), false);
  if (!lock.status()) return lock.status();
  return parseRecords(file);
}

std::unique_ptr<EventSource> FileEventLog::registerSource(const std::string& name) {
  const auto file = dir_ / "Application.evt";
  if (!host::appendFile(file, "")) return nullptr;
  return std::make_unique<RecordSource>(name, [file](EventRecord r) { return appendEventRecord(file, std::move(r)); });
}

Result<std::unique_ptr<EventLogView>> FileEventLog::open(const std::string& log) {
  const auto file = dir_ / (log + ".evt");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return Result<std::unique_ptr<EventLogView>>::failure(err::FileNotFound);
  return std::unique_ptr<EventLogView>(std::make_unique<FileView>(file));
}

std::unique_ptr<MessageFile> FileEventLog::loadMessageFile(const std::string& valueAsStored) {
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
