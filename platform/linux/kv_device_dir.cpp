#include "platform/linux/kv_device_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {
constexpr std::uint64_t compactAt = 4u << 20;  // bytes of fetched records kept before compaction

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  Fd(const std::filesystem::path& p, int flags) : fd_(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) fail(p.string());
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// ops.lock, held for one operation.
class OpsLock {
 public:
  explicit OpsLock(const std::filesystem::path& dir) : fd_(dir / "ops.lock", O_RDWR | O_CREAT) {
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) fail("ops.lock");
  }

 private:
  Fd fd_;
};

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::filesystem::path& p, const std::string& text) {
  Fd fd(p, O_WRONLY | O_CREAT | O_TRUNC);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail(p.string());
}

std::uint64_t readNumber(const std::filesystem::path& p) {
  std::istringstream in(readText(p));
  std::uint64_t v = 0;
  in >> v;
  return in ? v : 0;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("queue");
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
}

void readAll(int fd, std::uint8_t* data, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("queue");
    data += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
}

std::vector<std::string> splitNames(const std::string& names) {
  std::vector<std::string> out;
  std::istringstream in(names);
  for (std::string piece; std::getline(in, piece, ';');)
    if (!piece.empty()) out.push_back(piece);
  return out;
}
}  // namespace

std::filesystem::path KvDeviceDir::in(const std::filesystem::path& root) {
  return root / "devices" / "KvControlDevice";
}

bool KvDeviceDir::exists() const { return std::filesystem::is_directory(dir_); }

void KvDeviceDir::create() const {
  std::filesystem::create_directories(dir_);
  OpsLock lock(dir_);
  writeText(dir_ / "state", "0\n");
  writeText(dir_ / "queue", "");
  writeText(dir_ / "head", "0\n");
  writeText(dir_ / "volumes", "");
  writeText(dir_ / "faults", "");
}

std::uint32_t KvDeviceDir::state() const {
  OpsLock lock(dir_);
  return static_cast<std::uint32_t>(readNumber(dir_ / "state"));
}

void KvDeviceDir::setState(std::uint32_t state) const {
  OpsLock lock(dir_);
  writeText(dir_ / "state", std::to_string(state) + "\n");
}

void KvDeviceDir::reload() const {
  OpsLock lock(dir_);
  writeText(dir_ / "state", "0\n");
  writeText(dir_ / "queue", "");
  writeText(dir_ / "head", "0\n");
}

std::uint64_t KvDeviceDir::head() const { return readNumber(dir_ / "head"); }

std::uint64_t KvDeviceDir::queueBytes() const {
  struct stat st {};
  if (::stat((dir_ / "queue").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void KvDeviceDir::append(const std::vector<ChangeRecord>& records) const {
  if (records.empty()) return;
  std::vector<std::uint8_t> bytes(records.size() * ChangeRecord::size);
  for (std::size_t i = 0; i < records.size(); ++i) records[i].encode(&bytes[i * ChangeRecord::size]);
  OpsLock lock(dir_);
  Fd q(dir_ / "queue", O_WRONLY | O_CREAT);
  writeAll(q.get(), bytes.data(), bytes.size(), static_cast<off_t>(queueBytes()));
}

void KvDeviceDir::recordWrite(const std::string& driverName, std::uint64_t firstSector,
                              std::uint64_t sectorCount) const {
  std::uint8_t bytes[ChangeRecord::size];
  OpsLock lock(dir_);
  if (readNumber(dir_ / "state") == 0) return;
  ChangeRecord{assignId(driverName), firstSector, sectorCount}.encode(bytes);
  Fd q(dir_ / "queue", O_WRONLY | O_CREAT);
  writeAll(q.get(), bytes, sizeof bytes, static_cast<off_t>(queueBytes()));
}

std::uint64_t KvDeviceDir::queued() const {
  OpsLock lock(dir_);
  const std::uint64_t size = queueBytes(), h = head();
  return size > h ? (size - h) / ChangeRecord::size : 0;
}

Result<std::vector<ChangeRecord>> KvDeviceDir::fetch(std::uint32_t maxRecords) const {
  OpsLock lock(dir_);
  auto faults = readFaults();
  std::uint64_t value = 0;
  if (consumeFault(faults, "fetch", value)) {
    writeFaults(faults);
    return Result<std::vector<ChangeRecord>>::failure(static_cast<Code>(value));
  }
  const std::uint64_t size = queueBytes(), h = std::min(head(), size);
  std::uint64_t n = std::min<std::uint64_t>(maxRecords, (size - h) / ChangeRecord::size);
  // A short delivery is spent only on a fetch that it actually cuts.
  const auto cut = std::find_if(faults.begin(), faults.end(),
                                [](const Fault& f) { return f.kind == "short"; });
  if (cut != faults.end() && cut->value < n) {
    consumeFault(faults, "short", value);
    writeFaults(faults);
    n = value;
  }
  std::vector<ChangeRecord> out;
  if (n == 0) return out;
  Fd q(dir_ / "queue", O_RDWR);
  std::vector<std::uint8_t> bytes(n * ChangeRecord::size);
  readAll(q.get(), bytes.data(), bytes.size(), static_cast<off_t>(h));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(ChangeRecord::decode(&bytes[i * ChangeRecord::size]));

  std::uint64_t newHead = h + bytes.size();
  if (newHead == size) {
    if (::ftruncate(q.get(), 0) != 0) fail("queue");
    newHead = 0;
  } else if (newHead >= compactAt) {
    std::vector<std::uint8_t> rest(size - newHead);
    readAll(q.get(), rest.data(), rest.size(), static_cast<off_t>(newHead));
    writeAll(q.get(), rest.data(), rest.size(), 0);
    if (::ftruncate(q.get(), static_cast<off_t>(rest.size())) != 0) fail("queue");
    newHead = 0;
  }
  writeText(dir_ / "head", std::to_string(newHead) + "\n");
  return out;
}

Result<std::uint32_t> KvDeviceDir::pendingCount() const {
  OpsLock lock(dir_);
  auto faults = readFaults();
  std::uint64_t value = 0;
  if (consumeFault(faults, "count", value)) {
    writeFaults(faults);
    return Result<std::uint32_t>::failure(static_cast<Code>(value));
  }
  const std::uint64_t size = queueBytes(), h = std::min(head(), size);
  std::uint64_t count = (size - h) / ChangeRecord::size;
  for (const auto& f : faults)
    if (f.kind == "surplus") count += f.value;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

std::uint32_t KvDeviceDir::assignId(const std::string& driverName) const {
  std::istringstream in(readText(dir_ / "volumes"));
  std::uint32_t maxId = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::uint32_t id = 0;
    std::string names;
    if (!(words >> id >> names)) continue;
    const auto list = splitNames(names);
    if (std::find(list.begin(), list.end(), driverName) != list.end()) return id;
    maxId = std::max(maxId, id);
  }
  Fd v(dir_ / "volumes", O_WRONLY | O_CREAT | O_APPEND);
  const std::string line = std::to_string(maxId + 1) + " " + driverName + "\n";
  if (::write(v.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    fail("volumes");
  return maxId + 1;
}

Result<std::string> KvDeviceDir::volumeNames(std::uint32_t volumeId) const {
  OpsLock lock(dir_);
  std::istringstream in(readText(dir_ / "volumes"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::uint32_t id = 0;
    std::string names;
    if (words >> id >> names && id == volumeId) return names;
  }
  return Result<std::string>::failure(err::FileNotFound);
}

std::string KvDeviceDir::volumesText() const {
  OpsLock lock(dir_);
  return readText(dir_ / "volumes");
}

std::vector<KvDeviceDir::Fault> KvDeviceDir::readFaults() const {
  std::vector<Fault> out;
  std::istringstream in(readText(dir_ / "faults"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Fault f;
    if (words >> f.kind >> f.value >> f.times) out.push_back(f);
  }
  return out;
}

void KvDeviceDir::writeFaults(const std::vector<Fault>& faults) const {
  std::string text;
  for (const auto& f : faults)
    text += f.kind + " " + std::to_string(f.value) + " " + std::to_string(f.times) + "\n";
  writeText(dir_ / "faults", text);
}

bool KvDeviceDir::consumeFault(std::vector<Fault>& faults, const std::string& kind,
                               std::uint64_t& value) const {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->kind != kind) continue;
    value = it->value;
    if (--it->times == 0) faults.erase(it);
    return true;
  }
  return false;
}

void KvDeviceDir::addFault(const std::vector<std::string>& words) const {
  static const char* kinds[] = {"fetch", "count", "short", "surplus"};
  if (words.size() < 2 || words.size() > 3 ||
      std::find(std::begin(kinds), std::end(kinds), words[0]) == std::end(kinds))
    throw std::invalid_argument("fault: fetch|count <code> [times], short <n> [times], surplus <n>");
  Fault f{words[0], std::stoull(words[1]), words.size() == 3 ? std::stoull(words[2]) : 1};
  if (f.times == 0) throw std::invalid_argument("fault: times must be at least 1");
  OpsLock lock(dir_);
  auto faults = readFaults();
  if (f.kind == "surplus")
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [](const Fault& x) { return x.kind == "surplus"; }),
                 faults.end());
  faults.push_back(f);
  writeFaults(faults);
}

void KvDeviceDir::clearFaults() const {
  OpsLock lock(dir_);
  writeText(dir_ / "faults", "");
}

}  // namespace platform
