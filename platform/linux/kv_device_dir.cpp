/*
 * Drives the change-tracking device kept in a directory: each operation gets the shared journal
 * for that directory from KvJournal::of, takes the journal's cross-process lock for every step
 * that reads and then changes it, and applies test faults kept in a faults file. The journal
 * counts the fault entries, so the faults file is read only when that count is non-zero.
 * recordWrite alone skips the replacement check and retries when the journal it holds has been
 * retired.
 */
#include "platform/linux/kv_device_dir.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {
// A file that cannot be opened reads as an empty string.
std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::system_error(EIO, std::generic_category(), p.string());
}

}  // namespace

std::filesystem::path KvDeviceDir::in(const std::filesystem::path& root) {
  return root / "devices" / "KvControlDevice";
}

bool KvDeviceDir::exists() const { return std::filesystem::is_directory(dir_); }

void KvDeviceDir::create() const { KvJournal::create(dir_); }

std::shared_ptr<KvJournal> KvDeviceDir::journal() const {
  // The check compares the journal held in this process with the file now on disk, and of returns
  // null when the directory is gone.
  auto j = KvJournal::of(dir_, true);
  if (!j) throw std::system_error(ENOENT, std::generic_category(), dir_.string());
  return j;
}

std::uint32_t KvDeviceDir::state() const { return journal()->state(); }

void KvDeviceDir::setState(std::uint32_t state) const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  j->setState(state);
}

void KvDeviceDir::reload() const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  j->reset();
}

void KvDeviceDir::append(const std::vector<ChangeRecord>& records) const {
  // An empty batch returns before the journal is fetched, so it never throws, even with no device.
  if (records.empty()) return;
  auto j = journal();
  KvJournal::Lock lock(*j);
  // Records appended here are never merged, and each one seals the queue behind it.
  for (const auto& r : records) j->record(r, false);
}

void KvDeviceDir::recordWrite(const std::string& driverName, std::uint64_t firstSector,
                              std::uint64_t sectorCount) const {
  // The journal is not checked against the file on disk here, which would
  // cost a system call a write: a process that checks it and finds it
  // replaced retires it for every process.
  for (;;) {
    auto j = KvJournal::of(dir_);
    // State is read without the lock first, so writes made while not tracking cost no locking.
    if (!j || j->state() == 0) return;
    KvJournal::Lock lock(*j);
    // A retired journal was replaced by another process; the next pass asks of again, which drops
    // the retired one and opens the new file.
    if (j->retired()) continue;
    // Checked again under the lock, since another process may have stopped tracking in between.
    if (j->state() == 0) return;
    return j->record({assignId(*j, driverName), firstSector, sectorCount}, true);
  }
}

std::uint64_t KvDeviceDir::queued() const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  return j->queued();
}

std::uint32_t KvDeviceDir::arrivals() const { return journal()->arrivals(); }

bool KvDeviceDir::waitForArrival(std::uint32_t seen, std::chrono::nanoseconds limit) const {
  return journal()->waitForArrival(seen, limit);
}

void KvDeviceDir::nudge() const { journal()->nudge(); }

Result<std::vector<ChangeRecord>> KvDeviceDir::fetch(std::uint32_t maxRecords) const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  auto faults = readFaults(*j);
  std::uint64_t value = 0;
  // A "fetch" fault fails the call with its value as the code, and the used-up count is written
  // back before returning.
  if (consumeFault(faults, "fetch", value)) {
    writeFaults(*j, faults);
    return Result<std::vector<ChangeRecord>>::failure(static_cast<Code>(value));
  }
  std::uint64_t n = std::min<std::uint64_t>(maxRecords, j->queued());
  // A short delivery is spent only on a fetch that it actually cuts.
  const auto cut = std::find_if(faults.begin(), faults.end(),
                                [](const Fault& f) { return f.kind == "short"; });
  // Example: with "short 2", 5 queued and maxRecords 10, n is 5 and only 2 are taken; with 1
  // queued the fault stays for a later fetch.
  if (cut != faults.end() && cut->value < n) {
    consumeFault(faults, "short", value);
    writeFaults(*j, faults);
    n = value;
  }
  return j->take(n);
}

Result<std::uint32_t> KvDeviceDir::pendingCount() const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  auto faults = readFaults(*j);
  std::uint64_t value = 0;
  if (consumeFault(faults, "count", value)) {
    writeFaults(*j, faults);
    return Result<std::uint32_t>::failure(static_cast<Code>(value));
  }
  // Sealing at the current tail keeps later writes out of the counted records.
  j->seal();
  std::uint64_t count = j->queued();
  for (const auto& f : faults)
    if (f.kind == "surplus") count += f.value;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

std::uint32_t KvDeviceDir::assignId(KvJournal& j, const std::string& driverName) const {
  // idOf returns 0 for an unknown name, so ids start at 1; a new one is the highest plus one, so
  // ids 1 and 3 give 4. Callers hold the journal lock, so two processes cannot pick the same id.
  if (const std::uint32_t id = j.idOf(driverName)) return id;
  std::uint32_t maxId = 0;
  for (const auto& entry : j.volumes()) maxId = std::max(maxId, entry.first);
  j.addVolume(maxId + 1, driverName);
  return maxId + 1;
}

Result<std::string> KvDeviceDir::volumeNames(std::uint32_t volumeId) const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  for (const auto& [id, names] : j->volumes())
    if (id == volumeId) return names;
  return Result<std::string>::failure(err::FileNotFound);
}

std::string KvDeviceDir::volumesText() const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  // Read under the lock, since volume lines are appended under it.
  return readText(dir_ / "volumes");
}

std::vector<KvDeviceDir::Fault> KvDeviceDir::readFaults(const KvJournal& j) const {
  std::vector<Fault> out;
  if (j.faultCount() == 0) return out;
  std::istringstream in(readText(dir_ / "faults"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Fault f;
    // Lines that lack any of the three fields are dropped.
    if (words >> f.kind >> f.value >> f.times) out.push_back(f);
  }
  return out;
}

void KvDeviceDir::writeFaults(KvJournal& j, const std::vector<Fault>& faults) const {
  std::string text;
  for (const auto& f : faults)
    text += f.kind + " " + std::to_string(f.value) + " " + std::to_string(f.times) + "\n";
  // Rewrites the whole file and then the count that tells readers whether to open it; callers hold
  // the lock.
  writeText(dir_ / "faults", text);
  j.setFaultCount(static_cast<std::uint32_t>(faults.size()));
}

bool KvDeviceDir::consumeFault(std::vector<Fault>& faults, const std::string& kind,
                               std::uint64_t& value) const {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->kind != kind) continue;
    value = it->value;
    // The value is still returned when this is the fault's last use.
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
  // std::stoull throws std::invalid_argument or std::out_of_range for a value or count that is not
  // a number.
  Fault f{words[0], std::stoull(words[1]), words.size() == 3 ? std::stoull(words[2]) : 1};
  if (f.times == 0) throw std::invalid_argument("fault: times must be at least 1");
  auto j = journal();
  KvJournal::Lock lock(*j);
  auto faults = readFaults(*j);
  // A new surplus replaces the old one instead of being added to it.
  if (f.kind == "surplus")
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [](const Fault& x) { return x.kind == "surplus"; }),
                 faults.end());
  faults.push_back(f);
  writeFaults(*j, faults);
}

void KvDeviceDir::clearFaults() const {
  auto j = journal();
  KvJournal::Lock lock(*j);
  writeFaults(*j, {});
}

}  // namespace platform
