#include "platform/linux/kv_journal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {
constexpr char magic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '1', 0};
constexpr std::uint64_t dataStart = 4096;          // records follow the header page
constexpr std::uint64_t compactAt = 4u << 20;      // bytes of fetched records kept before compaction

[[noreturn]] void fail(const std::string& what, int e = errno) {
  throw std::system_error(e, std::generic_category(), what);
}

// Bumped in a forked child: a journal's lock is its open file, which the
// child shares with its parent, so the child opens its own.
unsigned forkGeneration = 0;
void afterFork() { ++forkGeneration; }

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* limit) {
  return ::syscall(SYS_futex, word, op, value, limit, nullptr, 0);
}
}  // namespace

// The mapped first page. Fields other than the wake-up pair change only
// under the lock.
struct KvJournal::Header {
  char magic[8];
  std::uint32_t state;
  std::uint32_t retired;  // set when a new journal replaced this one
  std::uint64_t head;     // offset of the first record not fetched
  std::uint64_t tail;     // offset after the last record
  std::uint64_t sealed;   // records before this offset are never merged into
  std::uint32_t arrivals;  // futex word, bumped by every appended record
  std::uint32_t waiters;
  std::uint32_t volumes;  // lines of the volumes file
  std::uint32_t faults;   // entries of the faults file
  std::uint32_t lastId;   // the record before `tail`
  std::uint32_t reserved;
  std::uint64_t lastFirst;
  std::uint64_t lastCount;
};

KvJournal::KvJournal(int fd, Header* header) : fd_(fd), h_(header) {}

KvJournal::~KvJournal() {
  ::munmap(h_, dataStart);
  ::close(fd_);
}

KvJournal::Lock::Lock(KvJournal& j) : j_(j), thread_(j.mutex_) {
  while (::flock(j_.fd_, LOCK_EX) != 0)
    if (errno != EINTR) fail("journal lock");
}

KvJournal::Lock::~Lock() { ::flock(j_.fd_, LOCK_UN); }

namespace {
fs::path journalFile(const fs::path& dir) { return dir / "journal"; }

// A fresh journal beside the real one, to be linked or renamed into place.
fs::path writeFresh(const fs::path& dir) {
  const fs::path tmp = dir / ("journal.new." + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(tmp.string());
  std::vector<std::uint8_t> page(dataStart, 0);
  std::memcpy(page.data(), magic, sizeof magic);
  // head, tail and sealed start at the first record
  for (std::size_t at : {16u, 24u, 32u}) std::memcpy(&page[at], &dataStart, sizeof dataStart);
  const bool ok = ::pwrite(fd, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size());
  const int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    fail(tmp.string(), e);
  }
  return tmp;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<KvJournal>> journals;
  unsigned generation = 0;
};

Registry& registry() {
  static Registry r;
  static const int hooked = ::pthread_atfork(nullptr, nullptr, afterFork);
  (void)hooked;
  return r;
}
}  // namespace

std::shared_ptr<KvJournal> KvJournal::of(const fs::path& dir) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  if (r.generation != forkGeneration) {
    r.journals.clear();
    r.generation = forkGeneration;
  }
  auto& slot = r.journals[dir.string()];
  if (slot && slot->retired()) slot.reset();
  if (!slot) slot = open(dir);
  return slot;
}

std::shared_ptr<KvJournal> KvJournal::open(const fs::path& dir) {
  const fs::path file = journalFile(dir);
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return nullptr;
    const fs::path fresh = writeFresh(dir);
    // link, not rename: a journal another process set up first stays
    if (::link(fresh.c_str(), file.c_str()) != 0 && errno != EEXIST) {
      const int e = errno;
      ::unlink(fresh.c_str());
      fail(file.string(), e);
    }
    ::unlink(fresh.c_str());
    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    fail(file.string());
  }
  struct stat st {};
  void* page = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= dataStart)
    page = ::mmap(nullptr, dataStart, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || std::memcmp(page, magic, sizeof magic) != 0) {
    if (page != MAP_FAILED) ::munmap(page, dataStart);
    ::close(fd);
    fail(file.string() + ": not a change journal", EIO);
  }
  return std::shared_ptr<KvJournal>(new KvJournal(fd, static_cast<Header*>(page)));
}

void KvJournal::create(const fs::path& dir) {
  fs::create_directories(dir);
  std::shared_ptr<KvJournal> old;
  try {
    old = of(dir);
  } catch (const std::system_error&) {
    // an unreadable journal is simply replaced
  }
  std::ofstream(dir / "volumes", std::ios::trunc);
  std::ofstream(dir / "faults", std::ios::trunc);
  const fs::path fresh = writeFresh(dir);
  if (old) {
    Lock lock(*old);
    if (::rename(fresh.c_str(), journalFile(dir).c_str()) != 0) fail(journalFile(dir).string());
    __atomic_store_n(&old->h_->retired, 1u, __ATOMIC_SEQ_CST);
  } else if (::rename(fresh.c_str(), journalFile(dir).c_str()) != 0) {
    fail(journalFile(dir).string());
  }
}

bool KvJournal::retired() const { return __atomic_load_n(&h_->retired, __ATOMIC_SEQ_CST) != 0; }

std::uint32_t KvJournal::state() const { return __atomic_load_n(&h_->state, __ATOMIC_SEQ_CST); }
void KvJournal::setState(std::uint32_t state) { __atomic_store_n(&h_->state, state, __ATOMIC_SEQ_CST); }

void KvJournal::reset() {
  setState(0);
  h_->head = h_->tail = h_->sealed = dataStart;
  if (::ftruncate(fd_, static_cast<off_t>(dataStart)) != 0) fail("journal");
}

std::uint64_t KvJournal::queued() const {
  return h_->tail > h_->head ? (h_->tail - h_->head) / ChangeRecord::size : 0;
}

void KvJournal::seal() { h_->sealed = h_->tail; }

void KvJournal::record(const ChangeRecord& r, bool mayMerge) {
  std::uint8_t bytes[ChangeRecord::size];
  const std::uint64_t lastAt = h_->tail - ChangeRecord::size;
  const std::uint64_t lastEnd = h_->lastFirst + h_->lastCount, end = r.firstSector + r.sectorCount;
  if (mayMerge && h_->tail > h_->head && lastAt >= h_->sealed && h_->lastId == r.volumeId &&
      r.firstSector <= lastEnd && h_->lastFirst <= end) {
    const std::uint64_t first = std::min(h_->lastFirst, r.firstSector);
    const std::uint64_t count = std::max(lastEnd, end) - first;
    if (first == h_->lastFirst && count == h_->lastCount) return;
    ChangeRecord{r.volumeId, first, count}.encode(bytes);
    write(bytes, sizeof bytes, lastAt);
    h_->lastFirst = first;
    h_->lastCount = count;
    return;
  }
  r.encode(bytes);
  write(bytes, sizeof bytes, h_->tail);
  h_->tail += ChangeRecord::size;
  h_->lastId = r.volumeId;
  h_->lastFirst = r.firstSector;
  h_->lastCount = r.sectorCount;
  if (!mayMerge) h_->sealed = h_->tail;
  __atomic_add_fetch(&h_->arrivals, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h_->waiters, __ATOMIC_SEQ_CST) != 0)
    futex(&h_->arrivals, FUTEX_WAKE, INT_MAX, nullptr);
}

std::vector<ChangeRecord> KvJournal::take(std::uint64_t n) {
  n = std::min(n, queued());
  std::vector<ChangeRecord> out;
  if (n == 0) return out;
  std::vector<std::uint8_t> bytes(n * ChangeRecord::size);
  read(bytes.data(), bytes.size(), h_->head);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(ChangeRecord::decode(&bytes[i * ChangeRecord::size]));
  h_->head += bytes.size();
  if (h_->head == h_->tail) {
    h_->head = h_->tail = h_->sealed = dataStart;
  } else if (h_->head - dataStart >= compactAt) {
    const std::uint64_t shift = h_->head - dataStart;
    std::vector<std::uint8_t> rest(h_->tail - h_->head);
    read(rest.data(), rest.size(), h_->head);
    write(rest.data(), rest.size(), dataStart);
    h_->head = dataStart;
    h_->tail -= shift;
    h_->sealed = h_->sealed > shift + dataStart ? h_->sealed - shift : dataStart;
  }
  return out;
}

std::uint32_t KvJournal::volumeCount() const { return h_->volumes; }
void KvJournal::setVolumeCount(std::uint32_t n) { h_->volumes = n; }
std::uint32_t KvJournal::faultCount() const { return h_->faults; }
void KvJournal::setFaultCount(std::uint32_t n) { h_->faults = n; }

std::uint32_t KvJournal::arrivals() const { return __atomic_load_n(&h_->arrivals, __ATOMIC_SEQ_CST); }

bool KvJournal::waitForArrival(std::uint32_t seen, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  __atomic_add_fetch(&h_->waiters, 1u, __ATOMIC_SEQ_CST);
  for (;;) {
    if (arrivals() != seen) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(&h_->arrivals, FUTEX_WAIT, seen, &t);
  }
  __atomic_sub_fetch(&h_->waiters, 1u, __ATOMIC_SEQ_CST);
  return arrivals() != seen;
}

std::vector<std::pair<std::uint32_t, std::string>>& KvJournal::volumes(const fs::path& file) {
  if (volumesSeen_ == h_->volumes) return volumes_;
  volumes_.clear();
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::uint32_t id = 0;
    std::string names;
    if (words >> id >> names) volumes_.emplace_back(id, names);
  }
  volumesSeen_ = h_->volumes;
  return volumes_;
}

void KvJournal::write(const std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("journal");
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
}

void KvJournal::read(std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd_, data, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("journal", r < 0 ? errno : EIO);
    data += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
}

}  // namespace platform
