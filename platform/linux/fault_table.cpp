/*
 * Injects errors listed in a faults file under a root. Every FaultTable in a process shares one
 * Cache per root, which keeps the parsed list and rereads it when a counter shared across
 * processes moves, or after check sees the file's identity change. take first tests the cached
 * copy without locking. On a hit it rereads the file under an exclusive file lock, consumes one
 * use of the first match and rewrites the file; bump then invalidates every cache.
 */
#include "platform/linux/fault_table.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/shared_counter.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

// Lines that fail to parse, comments included, are skipped; a file that cannot be opened reads as
// no faults.
std::vector<Fault> readFaults(const fs::path& file) {
  std::vector<Fault> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto f = Fault::parse(line)) out.push_back(*f);
  return out;
}

// Writes a sibling .tmp file and renames it over the table, so a reader sees either the whole old
// or the whole new table; a failed write throws before the rename.
void writeFaults(const fs::path& file, const std::vector<Fault>& faults) {
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& f : faults) out << f.line() << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

bool matches(const Fault& f, const std::string& device, const std::string& op,
             std::uint64_t offset, std::uint64_t count) {
  if (!sameText(f.operation, op)) return false;
  if (::fnmatch(f.pattern.c_str(), device.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0)
    return false;
  if (!f.offset) return true;
  // Fires when the fault's offset lies in [offset, offset + count), a zero count counting as one
  // byte: a fault at 512 fires for (512, 0) but not for (511, 1).
  return *f.offset >= offset && *f.offset < offset + std::max<std::uint64_t>(count, 1);
}

}  // namespace

std::string Fault::line() const {
  std::ostringstream s;
  s << pattern << " " << operation;
  if (offset) s << "@" << *offset;
  s << " " << code;
  if (times) s << " " << *times;
  return s.str();
}

std::optional<Fault> Fault::parse(const std::string& line) {
  std::istringstream words(line);
  Fault f;
  std::string op, code, times;
  // Fewer than three words, or a pattern starting with '#', makes no fault.
  if (!(words >> f.pattern >> op >> code) || f.pattern[0] == '#') return std::nullopt;
  try {
    auto at = op.find('@');
    f.operation = op.substr(0, at);
    // Base 0 takes decimal, 0x hex and leading-zero octal; any conversion error throws and rejects
    // the line.
    if (at != std::string::npos) f.offset = std::stoull(op.substr(at + 1), nullptr, 0);
    f.code = static_cast<Code>(std::stoul(code, nullptr, 0));
    if (words >> times) f.times = static_cast<std::uint32_t>(std::stoul(times, nullptr, 0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A count of zero is rejected here; take erases a fault when its count reaches zero.
  if (f.operation.empty() || (f.times && *f.times == 0)) return std::nullopt;
  return f;
}

// One root's table as this process last read it, and the generation it was
// read at.
class FaultTable::Cache {
 public:
  explicit Cache(fs::path root) : root_(std::move(root)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Marks the copy stale when the file or the counter is not the one it was
  // read from; maps the counter when it is not mapped yet.
  void check() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Maps a new counter when none exists or current() is false, and marks the copy stale since
    // the new counter says nothing about it.
    if (!generation_ || !generation_->current()) {
      generation_ = std::make_unique<SharedCounter>(root_, "faults.gen");
      loaded_ = false;
    }
    // Catches edits made without bumping the counter; the constructor calls check.
    if (identity() != fileId_) loaded_ = false;
  }

  // The faults as they stand; a reread only after a change.
  std::vector<Fault> faults() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Without a mapped counter nothing signals a change, so each call rereads the file.
    if (!generation_->mapped()) return readFaults(root_ / "faults");
    const std::uint64_t g = generation_->value();
    if (!loaded_ || g != seen_) {
      // The identity is taken before the read, so an edit between the two leaves a mismatch for a
      // later check.
      fileId_ = identity();
      faults_ = readFaults(root_ / "faults");
      seen_ = g;
      loaded_ = true;
    }
    return faults_;
  }

  void bump() {
    std::lock_guard<std::mutex> hold(mutex_);
    generation_->bump();
    // Marks this process's copy stale directly as well as moving the shared counter.
    loaded_ = false;
  }

  // The cache of `root`, shared by every table of this process.
  static std::shared_ptr<Cache> of(const fs::path& root) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<Cache>> caches;
    std::lock_guard<std::mutex> hold(mutex);
    // Keyed by the path text, so two spellings of one directory get separate caches.
    auto& c = caches[root.string()];
    if (!c) c = std::make_shared<Cache>(root);
    return c;
  }

 private:
  // The default value, also returned when stat fails, has size -1, so a file appearing or
  // vanishing compares different.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime = 0;
    bool operator!=(const FileId& o) const {
      return dev != o.dev || ino != o.ino || size != o.size || mtime != o.mtime;
    }
  };

  FileId identity() const {
    struct stat st {};
    if (::stat((root_ / "faults").c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  fs::path root_;
  std::mutex mutex_;
  std::unique_ptr<SharedCounter> generation_;  // made by the first check
  FileId fileId_;
  std::uint64_t seen_ = 0;
  bool loaded_ = false;
  std::vector<Fault> faults_;
};

FaultTable::FaultTable(fs::path root) : root_(std::move(root)), cache_(Cache::of(root_)) {
  cache_->check();
}

std::optional<Code> FaultTable::take(const std::string& device, const std::string& operation,
                                     std::uint64_t offset, std::uint64_t count) const {
  auto matching = [&](const Fault& f) { return matches(f, device, operation, offset, count); };
  const auto seen = cache_->faults();
  // A call with no match in the cached copy returns without taking the lock or reading the file.
  if (std::none_of(seen.begin(), seen.end(), matching)) return std::nullopt;
  FileLock lock(lockFile(root_, "faults.lock"), true);
  // Rereads under the lock because the cached copy may be stale and a count must be decremented in
  // the current file.
  auto faults = readFaults(file());
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!matching(*it)) continue;
    Code code = it->code;
    if (it->times) {
      // A fault without a count is returned without rewriting the file.
      if (--*it->times == 0) faults.erase(it);
      try {
        replace(faults);
      } catch (const std::exception&) {
        // A read-only root keeps firing the fault.
      }
    }
    return code;
  }
  return std::nullopt;
}

std::vector<Fault> FaultTable::list() const { return readFaults(file()); }

void FaultTable::add(const Fault& fault) const {
  FileLock lock(lockFile(root_, "faults.lock"), true);
  auto faults = readFaults(file());
  faults.push_back(fault);
  replace(faults);
}

void FaultTable::clear() const {
  FileLock lock(lockFile(root_, "faults.lock"), true);
  std::error_code ec;
  // A missing file is not an error here.
  fs::remove(file(), ec);
  cache_->bump();
}

// Callers hold faults.lock while the file is rewritten.
void FaultTable::replace(const std::vector<Fault>& faults) const {
  writeFaults(file(), faults);
  cache_->bump();
}

}  // namespace platform::host
