#include "platform/linux/kv_journal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/linux/kill_point.h"

namespace platform {

namespace fs = std::filesystem;

namespace {
constexpr char magic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '3', 0};
constexpr std::uint64_t dataStart = 4096;      // records follow the header page
constexpr std::uint64_t compactAt = 4u << 20;  // bytes of fetched records kept before compaction
constexpr std::uint64_t recordSize = ChangeRecord::size;

[[noreturn]] void fail(const std::string& what, int e = errno) {
  throw std::system_error(e, std::generic_category(), what);
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* limit) {
  return ::syscall(SYS_futex, word, op, value, limit, nullptr, 0);
}

fs::path journalFile(const fs::path& dir) { return dir / "journal"; }

// A store that no later store of this process overtakes: a process that dies
// leaves its stores to the header made in program order.
template <class T>
void put(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
}  // namespace

// The queue's bounds and where the last record lies; changed together
// through an intent (`next`) that the next holder of the lock completes when
// the process changing them died.
struct KvJournal::Bounds {
  std::uint64_t head;    // offset of the first record not fetched
  std::uint64_t tail;    // offset after the last record
  std::uint64_t sealed;  // records before this offset are never merged into
  std::uint64_t lastAt;  // the record the last* fields describe
};

// The mapped first page; every field but the wake-up pair changes only
// under `lock`. A process can die at any point of a change: each field is
// stored in an order that leaves the journal readable (see record and
// commit), and repair finishes what a dead holder left half done.
struct KvJournal::Header {
  char magic[8];
  std::uint32_t state;
  std::uint32_t retired;   // set when a new journal replaced this one
  Bounds at;
  Bounds next;             // the bounds being installed while `changing`
  std::uint32_t changing;
  std::uint32_t arrivals;  // futex word, bumped by every appended record
  std::uint32_t waiters;
  std::uint32_t volumes;   // lines added to the volumes file
  std::uint32_t faults;    // entries of the faults file
  std::uint32_t lastId;    // the record at at.lastAt: queued when it ends at at.tail
  std::uint32_t lastDirty;  // 1 while the file may not hold it yet
  std::uint64_t lastFirst;
  std::uint64_t lastCount;
  pthread_mutex_t lock;
};

// A fresh journal beside the real one, to be linked or renamed into place.
fs::path KvJournal::writeFresh(const fs::path& dir) {
  const fs::path tmp = dir / ("journal.new." + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(tmp.string());
  void* page = ::ftruncate(fd, static_cast<off_t>(dataStart)) == 0
                   ? ::mmap(nullptr, dataStart, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  const int e = errno;
  ::close(fd);
  if (page == MAP_FAILED) {
    ::unlink(tmp.c_str());
    fail(tmp.string(), e);
  }
  auto* h = static_cast<Header*>(page);
  std::memcpy(h->magic, magic, sizeof magic);
  h->at = Bounds{dataStart, dataStart, dataStart, 0};
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  ::munmap(page, dataStart);
  return tmp;
}

namespace {
void install(const fs::path& fresh, const fs::path& file) {
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(fresh.c_str());
    fail(file.string(), e);
  }
}
}  // namespace

KvJournal::KvJournal(fs::path dir, int fd, Header* header, std::uint64_t device, std::uint64_t inode)
    : dir_(std::move(dir)), fd_(fd), h_(header), device_(device), inode_(inode) {
  static_assert(sizeof(Header) <= dataStart, "the header fits its page");
}

KvJournal::~KvJournal() {
  ::munmap(h_, dataStart);
  ::close(fd_);
}

KvJournal::Lock::Lock(KvJournal& j) : j_(j) {
  const int rc = pthread_mutex_lock(&j_.h_->lock);
  if (rc == EOWNERDEAD) {
    j_.repair();
    pthread_mutex_consistent(&j_.h_->lock);
  } else if (rc != 0) {
    fail("journal lock", rc);
  }
}

KvJournal::Lock::~Lock() { pthread_mutex_unlock(&j_.h_->lock); }

std::shared_ptr<KvJournal> KvJournal::of(const fs::path& dir, bool check) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<KvJournal>> journals;
  if (check) {
    // Outside the mutex, which every write of this process takes.
    std::shared_ptr<KvJournal> held;
    {
      std::lock_guard<std::mutex> hold(mutex);
      held = journals[dir.string()];
    }
    if (held && !held->retired() && held->replaced()) held->retire();
  }
  std::lock_guard<std::mutex> hold(mutex);
  auto& slot = journals[dir.string()];
  if (slot && slot->retired()) slot.reset();
  if (!slot) slot = open(dir);
  return slot;
}

std::shared_ptr<KvJournal> KvJournal::open(const fs::path& dir) {
  const fs::path file = journalFile(dir);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      std::error_code ec;
      if (errno != ENOENT) fail(file.string());
      if (!fs::is_directory(dir, ec)) return nullptr;
      // link, not rename: a journal another process set up first stays
      const fs::path fresh = writeFresh(dir);
      const bool linked = ::link(fresh.c_str(), file.c_str()) == 0 || errno == EEXIST;
      const int e = errno;
      ::unlink(fresh.c_str());
      if (!linked) fail(file.string(), e);
      continue;
    }
    struct stat st {};
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= dataStart)
      page = ::mmap(nullptr, dataStart, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page != MAP_FAILED && std::memcmp(page, magic, sizeof magic) == 0)
      return std::shared_ptr<KvJournal>(new KvJournal(dir, fd, static_cast<Header*>(page), st.st_dev, st.st_ino));
    if (page != MAP_FAILED) ::munmap(page, dataStart);
    ::close(fd);
    // Another layout: replaced, as a driver reload would leave it.
    if (attempt > 0) fail(file.string() + ": not a change journal", EIO);
    install(writeFresh(dir), file);
  }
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
  if (!old) return install(fresh, journalFile(dir));
  Lock lock(*old);
  install(fresh, journalFile(dir));
  __atomic_store_n(&old->h_->retired, 1u, __ATOMIC_SEQ_CST);
}

bool KvJournal::retired() const { return __atomic_load_n(&h_->retired, __ATOMIC_SEQ_CST) != 0; }

bool KvJournal::replaced() const {
  struct stat st {};
  if (::stat(journalFile(dir_).c_str(), &st) == 0)
    return static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_;
  std::error_code ec;
  return errno == ENOENT && fs::is_directory(dir_, ec);
}

// Under its lock, so that a record made under it after this goes to the new one.
void KvJournal::retire() {
  Lock lock(*this);
  __atomic_store_n(&h_->retired, 1u, __ATOMIC_SEQ_CST);
}

std::uint32_t KvJournal::state() const { return __atomic_load_n(&h_->state, __ATOMIC_SEQ_CST); }
void KvJournal::setState(std::uint32_t state) { __atomic_store_n(&h_->state, state, __ATOMIC_SEQ_CST); }

void KvJournal::reset() {
  setState(0);
  put(h_->lastDirty, 0u);
  commit(Bounds{dataStart, dataStart, dataStart, 0});
  if (::ftruncate(fd_, static_cast<off_t>(dataStart)) != 0) fail("journal");
}

std::uint64_t KvJournal::queued() const {
  return h_->at.tail > h_->at.head ? (h_->at.tail - h_->at.head) / recordSize : 0;
}

void KvJournal::seal() { put(h_->at.sealed, h_->at.tail); }

bool KvJournal::lastQueued() const { return h_->at.lastAt + recordSize == h_->at.tail; }

void KvJournal::record(const ChangeRecord& r, bool mayMerge) {
  const std::uint64_t lastEnd = h_->lastFirst + h_->lastCount, end = r.firstSector + r.sectorCount;
  const bool lastOpen = h_->at.tail > h_->at.head && lastQueued() && h_->at.lastAt >= h_->at.sealed;
  if (mayMerge && lastOpen && h_->lastId == r.volumeId && r.firstSector <= lastEnd &&
      h_->lastFirst <= end) {
    // Each step still covers what the record covered before.
    const std::uint64_t first = std::min(h_->lastFirst, r.firstSector);
    put(h_->lastDirty, 1u);
    put(h_->lastCount, std::max(lastEnd, end) - first);
    put(h_->lastFirst, first);
    return;
  }
  flushLast();
  // The fields describe a record past the tail until the tail moves over it.
  put(h_->at.lastAt, h_->at.tail);
  put(h_->lastId, r.volumeId);
  put(h_->lastFirst, r.firstSector);
  put(h_->lastCount, r.sectorCount);
  put(h_->lastDirty, 1u);
  killPoint("journal-append");
  put(h_->at.tail, h_->at.tail + recordSize);
  if (!mayMerge) put(h_->at.sealed, h_->at.tail);
  nudge();
}

void KvJournal::commit(const Bounds& b) {
  put(h_->next.head, b.head);
  put(h_->next.tail, b.tail);
  put(h_->next.sealed, b.sealed);
  put(h_->next.lastAt, b.lastAt);
  put(h_->changing, 1u);
  apply(b);
  put(h_->changing, 0u);
}

void KvJournal::apply(const Bounds& b) {
  put(h_->at.head, b.head);
  killPoint("journal-bounds");
  put(h_->at.tail, b.tail);
  put(h_->at.sealed, b.sealed);
  put(h_->at.lastAt, b.lastAt);
}

void KvJournal::repair() {
  if (h_->changing) {
    apply(h_->next);
    put(h_->changing, 0u);
  }
  // A record whose fields were all stored before its holder died is queued,
  // sealed since its kind is unknown: at worst it names a write that never
  // happened.
  if (h_->lastDirty && h_->at.lastAt == h_->at.tail) {
    put(h_->at.tail, h_->at.tail + recordSize);
    put(h_->at.sealed, h_->at.tail);
  }
  // A volume line may have been added without the count that tells others.
  ++h_->volumes;
}

void KvJournal::nudge() {
  __atomic_add_fetch(&h_->arrivals, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h_->waiters, __ATOMIC_SEQ_CST) != 0)
    futex(&h_->arrivals, FUTEX_WAKE, INT_MAX, nullptr);
}

void KvJournal::flushLast() {
  if (!h_->lastDirty) return;
  if (lastQueued()) {
    std::uint8_t bytes[recordSize];
    ChangeRecord{h_->lastId, h_->lastFirst, h_->lastCount}.encode(bytes);
    write(bytes, sizeof bytes, h_->at.lastAt);
  }
  put(h_->lastDirty, 0u);
}

std::vector<ChangeRecord> KvJournal::take(std::uint64_t n) {
  n = std::min(n, queued());
  std::vector<ChangeRecord> out;
  if (n == 0) return out;
  flushLast();
  const Bounds b = h_->at;
  std::vector<std::uint8_t> bytes(n * recordSize);
  read(bytes.data(), bytes.size(), b.head);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(ChangeRecord::decode(&bytes[i * recordSize]));
  const std::uint64_t head = b.head + bytes.size();
  const std::uint64_t shift = head - dataStart, left = b.tail - head;
  if (left == 0) {
    commit(Bounds{dataStart, dataStart, dataStart, 0});
  } else if (shift >= compactAt && left <= shift) {
    // The rest moves to the front only into fetched space, so that the
    // records stay where the bounds say until the new bounds are in place.
    std::vector<std::uint8_t> rest(left);
    read(rest.data(), rest.size(), head);
    write(rest.data(), rest.size(), dataStart);
    killPoint("journal-compact");
    commit(Bounds{dataStart, b.tail - shift, b.sealed > head ? b.sealed - shift : dataStart,
                  b.lastAt >= head ? b.lastAt - shift : 0});
  } else {
    put(h_->at.head, head);
  }
  return out;
}

std::uint32_t KvJournal::faultCount() const { return h_->faults; }
void KvJournal::setFaultCount(std::uint32_t n) { h_->faults = n; }

std::uint32_t KvJournal::arrivals() const { return __atomic_load_n(&h_->arrivals, __ATOMIC_SEQ_CST); }

bool KvJournal::waitForArrival(std::uint32_t seen, std::chrono::nanoseconds limit) {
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

void KvJournal::parseVolumes() {
  if (volumesSeen_ == h_->volumes) return;
  volumes_.clear();
  ids_.clear();
  std::ifstream in(dir_ / "volumes");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::uint32_t id = 0;
    std::string names;
    if (!(words >> id >> names)) continue;
    volumes_.emplace_back(id, names);
    std::istringstream pieces(names);
    for (std::string piece; std::getline(pieces, piece, ';');)
      if (!piece.empty()) ids_.emplace(piece, id);
  }
  volumesSeen_ = h_->volumes;
}

const std::vector<std::pair<std::uint32_t, std::string>>& KvJournal::volumes() {
  parseVolumes();
  return volumes_;
}

std::uint32_t KvJournal::idOf(const std::string& name) {
  parseVolumes();
  const auto found = ids_.find(name);
  return found == ids_.end() ? 0 : found->second;
}

void KvJournal::addVolume(std::uint32_t id, const std::string& names) {
  const fs::path file = dir_ / "volumes";
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << id << ' ' << names << '\n';
  if (!out.flush()) fail(file.string(), EIO);
  ++h_->volumes;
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
