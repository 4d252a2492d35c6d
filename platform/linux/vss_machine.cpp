/*
 * Reads and writes the snapshot service's files in the machine root: writer and component
 * definitions, the fault list, and the snapshot index with its name counter. SnapshotStore
 * rewrites the index only under the exclusive index lock; create, remove and removeOrphans take
 * the machine write lock before it, and each change bumps the shared generation counter so that
 * watchers such as SnapshotBytes reread the index. Malformed lines are skipped and bad values read
 * as zero or a default.
 */
#include "platform/linux/vss_machine.h"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/linux/diff_area.h"
#include "platform/linux/host_files.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/linux_event_log.h"
#include "platform/linux/machine_lock.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/machine_writer.h"
#include "platform/linux/shared_counter.h"

namespace fs = std::filesystem;

namespace platform::host {

namespace {

// Base 0 lets stoul take decimal or 0x-prefixed hex; text with no leading number, and any value
// stoul rejects, gives 0.
std::uint32_t number(const std::string& text) {
  try {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
  } catch (const std::exception&) {
    return 0;
  }
}

bool flag(const std::string& text) { return text == "1" || text == "true" || text == "yes"; }

// Splits "path|filespec|r": "D:\data|*.mdf|r" gives path D:\data, filespec *.mdf and recursive
// true; missing parts stay empty or false.
snap::FileSpec fileSpec(const std::string& value) {
  snap::FileSpec spec;
  std::vector<std::string> parts;
  std::stringstream in(value);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  if (!parts.empty()) spec.path = parts[0];
  if (parts.size() > 1) spec.filespec = parts[1];
  spec.recursive = parts.size() > 2 && (parts[2] == "r" || flag(parts[2]));
  return spec;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

snap::WriterSpec writerFrom(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
  snap::WriterSpec w;
  w.identity.name = name;
  // Keys match case-insensitively, except that the step name after "state." keeps its original
  // case; unknown keys are ignored and an unparseable GUID becomes the default Guid.
  for (const auto& [key, value] : entries) {
    const std::string k = lower(key);
    if (k == "class") w.identity.writer = parseGuid(value).value_or(snap::Guid{});
    else if (k == "instance") w.identity.instance = parseGuid(value).value_or(snap::Guid{});
    else if (k == "restoremethod") w.restore.method = number(value);
    else if (k == "restoreconditions") w.restore.conditions = number(value);
    else if (k == "rebootrequired") w.restore.rebootRequired = flag(value);
    else if (k == "exclude") w.excludes.push_back(fileSpec(value));
    else if (k == "failure") w.failure = number(value);
    else if (k.rfind("state.", 0) == 0) w.states[key.substr(6)] = number(value);
  }
  return w;
}

snap::ComponentSpec componentFrom(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  snap::ComponentSpec c;
  c.info.name = name;
  // Keys match case-insensitively and unknown ones are ignored; the type is a database only for
  // "database" in any case or "1", otherwise a file group.
  for (const auto& [key, value] : entries) {
    const std::string k = lower(key);
    if (k == "logicalpath") c.info.logicalPath = value;
    else if (k == "caption") c.info.caption = value;
    else if (k == "type") c.info.type = lower(value) == "database" || value == "1" ? snap::ComponentType::Database
                                                                                 : snap::ComponentType::FileGroup;
    else if (k == "selectable") c.info.selectable = flag(value);
    else if (k == "notify") c.info.notifyOnBackupComplete = flag(value);
    else if (k == "file") c.files.push_back(fileSpec(value));
    else if (k == "database") c.databases.push_back(fileSpec(value));
    else if (k == "log") c.logs.push_back(fileSpec(value));
  }
  return c;
}

std::vector<std::string> sectionNames(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') names.push_back(line.substr(1, line.size() - 2));
  }
  return names;
}

}  // namespace

std::vector<snap::WriterSpec> loadWriters(const fs::path& root) {
  auto text = readFile(root / "vss" / "writers.conf");
  if (!text) return {};
  IniFile ini = IniFile::parse(*text);
  std::vector<snap::WriterSpec> writers;
  for (const auto& section : sectionNames(*text)) {
    // A component attaches to every writer of that name defined above it in the file; a component
    // placed before its writer, or with no slash, is dropped.
    if (section.rfind("writer ", 0) == 0) {
      writers.push_back(writerFrom(section.substr(7), ini.section(section)));
    } else if (section.rfind("component ", 0) == 0) {
      const std::string rest = section.substr(10);
      const auto slash = rest.find('/');
      if (slash == std::string::npos) continue;
      for (auto& w : writers)
        if (w.identity.name == rest.substr(0, slash))
          w.components.push_back(componentFrom(rest.substr(slash + 1), ini.section(section)));
    }
  }
  return writers;
}

std::vector<VssFault> loadVssFaults(const fs::path& root) {
  std::vector<VssFault> faults;
  auto text = readFile(root / "vss" / "faults");
  if (!text) return faults;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::stringstream words(line);
    VssFault f;
    std::string kind, value;
    // Lines with fewer than two words, lines starting with '#', and unknown kinds are skipped.
    if (!(words >> f.operation >> kind) || f.operation[0] == '#') continue;
    words >> value;
    if (kind == "fail") f.kind = VssFault::Fail;
    else if (kind == "delay") f.kind = VssFault::Delay;
    else if (kind == "hang") f.kind = VssFault::Hang;
    else continue;
    // A missing value gives 0, as for hang. stoul stops at the unit, so "30s" reads 30 and becomes
    // 30000 ms, while "500ms" and "500" stay 500 ms.
    f.value = number(value);
    if (f.kind == VssFault::Delay && value.size() > 1 && value.back() == 's' && value[value.size() - 2] != 'm')
      f.value *= 1000;  // "30s"
    faults.push_back(f);
  }
  return faults;
}

std::optional<VssFault> findVssFault(const std::vector<VssFault>& faults, const std::string& operation,
                                     VssFault::Kind kind) {
  // Operation names compare case-insensitively and the first matching line wins.
  for (const auto& f : faults)
    if (f.kind == kind && lower(f.operation) == lower(operation)) return f;
  return std::nullopt;
}

std::string guidText(const snap::Guid& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.a, g.b, g.c, g.d[0],
                g.d[1], g.d[2], g.d[3], g.d[4], g.d[5], g.d[6], g.d[7]);
  return buf;
}

std::optional<snap::Guid> parseGuid(const std::string& text) {
  snap::Guid g;
  unsigned a, b, c, d[8];
  int used = 0;
  // %n records how many characters the pattern consumed; requiring that to equal the text's length
  // rejects anything after the closing brace.
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &a, &b, &c, &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &used) != 11 ||
      used != static_cast<int>(text.size()))
    return std::nullopt;
  g.a = a;
  g.b = static_cast<std::uint16_t>(b);
  g.c = static_cast<std::uint16_t>(c);
  for (int i = 0; i < 8; ++i) g.d[i] = static_cast<std::uint8_t>(d[i]);
  return g;
}

snap::Guid randomGuid() {
  std::uint8_t bytes[16] = {};
  // getrandom may return fewer bytes than asked or be interrupted, so the loop asks again until
  // all 16 arrive, retrying EINTR and stopping on any other error.
  for (std::size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  snap::Guid g;
  g.a = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
  g.b = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  // Sets the version field to 4 and, below, the variant bits to binary 10, the layout of a random
  // (version 4) UUID.
  g.c = static_cast<std::uint16_t>(((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000;
  for (int i = 0; i < 8; ++i) g.d[i] = bytes[8 + i];
  g.d[0] = static_cast<std::uint8_t>((g.d[0] & 0x3F) | 0x80);
  return g;
}

void reportAbortedSnapshot(const fs::path& root, const std::string& volume, Code cause) {
  constexpr std::uint32_t storageFailed = 0x14, storageFull = 0x24;
  auto source = FileEventLog(root / "eventlog", nullptr).registerSource("VOLSNAP");
  // DiskFull selects the storage-full event and every other cause the storage-failed one, with the
  // volume as its argument; if the source cannot be registered nothing is logged.
  if (source) source->report(EventKind::Error, 0, cause == err::DiskFull ? storageFull : storageFailed, {volume});
}

std::vector<SnapshotEntry> SnapshotStore::readIndex() const {
  std::vector<SnapshotEntry> out;
  auto text = readFile(dir() / "index");
  if (!text) return out;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::stringstream words(line);
    SnapshotEntry e;
    std::string id, set;
    // Each line needs all eight fields and two well-formed GUIDs or it is skipped; an optional
    // ninth word "failed" marks the snapshot failed.
    if (!(words >> e.object >> id >> set >> e.volume >> e.pid >> e.created >> e.attributes >> e.count)) continue;
    auto i = parseGuid(id), s = parseGuid(set);
    if (!i || !s) continue;
    std::string state;
    e.failed = words >> state && state == "failed";
    e.id = *i;
    e.set = *s;
    out.push_back(e);
  }
  return out;
}

Status SnapshotStore::writeIndex(const std::vector<SnapshotEntry>& entries) const {
  std::ostringstream out;
  // Writes the layout readIndex reads back, adding " failed" only for failed entries.
  for (const auto& e : entries)
    out << e.object << ' ' << guidText(e.id) << ' ' << guidText(e.set) << ' ' << e.volume << ' ' << e.pid << ' '
        << e.created << ' ' << e.attributes << ' ' << e.count << (e.failed ? " failed" : "") << '\n';
  return replaceFile(dir() / "index", out.str());
}

std::vector<SnapshotEntry> SnapshotStore::list() const {
  // A shared lock: readers may list together, while create, fail and drop hold it exclusively.
  FileLock lock(root_ / "locks" / "snapshots.lock", false);
  return readIndex();
}

Result<std::string> SnapshotStore::nextObject() {
  std::error_code ec;
  fs::create_directories(dir(), ec);
  FileLock lock(root_ / "locks" / "snapshots.lock", true);
  if (!lock.status()) return Result<std::string>(lock.status());
  auto text = readFile(dir() / "counter");
  // A missing file starts the count at 1, so the first name is HarddiskVolumeShadowCopy1;
  // unparseable content reads as 0 and also gives 1. The exclusive lock keeps two callers from
  // taking the same number.
  std::uint64_t n = text ? std::strtoull(text->c_str(), nullptr, 10) + 1 : 1;
  if (auto st = replaceFile(dir() / "counter", std::to_string(n) + "\n"); !st) return Result<std::string>(st);
  return "HarddiskVolumeShadowCopy" + std::to_string(n);
}

void SnapshotStore::changed() const { SharedCounter(root_, MachineWriter::generationName()).bump(); }

Status SnapshotStore::create(const std::vector<SnapshotEntry>& entries) {
  // The machine write lock is held across the whole registration, so that all the entries'
  // snapshots start at the same moment.
  MachineWriteLock writes(root_);
  if (!writes.held()) return Status::failure(writes.error());
  std::vector<std::string> made;
  // Removes every diff area made so far, including one whose creation failed partway, then passes
  // the failure on, so a failure leaves no new diff area behind.
  auto undo = [&](Status failure) {
    for (const auto& o : made) DiffArea::remove(dir(), o);
    return failure;
  };
  for (const auto& e : entries) {
    auto v = findVolume(root_, e.volume);
    // A volume that is unknown or has no GUID fails the whole set with FileNotFound.
    if (!v || v->guid.empty()) return undo(Status::failure(err::FileNotFound));
    if (auto st = DiffArea::create(dir(), e.object, v->segments); !st) {
      made.push_back(e.object);
      return undo(st);
    }
    made.push_back(e.object);
  }
  FileLock lock(root_ / "locks" / "snapshots.lock", true);
  if (!lock.status()) return undo(lock.status());
  auto all = readIndex();
  // New entries go after the existing ones, and the counter moves only once the index has been
  // written.
  all.insert(all.end(), entries.begin(), entries.end());
  if (auto st = writeIndex(all); !st) return undo(st);
  changed();
  return Status::success();
}

Status SnapshotStore::fail(const std::string& object) {
  FileLock lock(root_ / "locks" / "snapshots.lock", true);
  if (!lock.status()) return lock.status();
  auto all = readIndex();
  // Every entry with that object name is marked; an unknown name still rewrites the index
  // unchanged and moves the counter.
  for (auto& e : all)
    if (e.object == object) e.failed = true;
  if (auto st = writeIndex(all); !st) return st;
  changed();
  return Status::success();
}

void SnapshotStore::remove(const std::vector<std::string>& objects) {
  if (objects.empty()) return;
  MachineWriteLock writes(root_);
  drop(objects);
}

void SnapshotStore::removeOrphans() {
  MachineWriteLock writes(root_);
  std::vector<std::string> listed, orphans;
  for (const auto& e : list()) {
    listed.push_back(e.object);
    // kill with signal 0 only probes: ESRCH means the owner process no longer exists, while any
    // other error, such as EPERM, keeps the entry. Entries with a pid of 0 or less are never
    // orphans.
    if (e.pid > 0 && ::kill(static_cast<pid_t>(e.pid), 0) != 0 && errno == ESRCH) orphans.push_back(e.object);
  }
  // Diff areas without an entry: their provider ended while taking them.
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(dir(), ec)) {
    const std::string object = file.path().stem().string();
    if (file.path().extension() == ".map" && std::find(listed.begin(), listed.end(), object) == listed.end())
      orphans.push_back(object);
  }
  if (!orphans.empty()) drop(orphans);
}

void SnapshotStore::drop(const std::vector<std::string>& objects) {
  FileLock lock(root_ / "locks" / "snapshots.lock", true);
  auto all = readIndex();
  auto gone = [&](const SnapshotEntry& e) {
    return std::find(objects.begin(), objects.end(), e.object) != objects.end();
  };
  // Entries and diff areas are removed for every given name, listed in the index or not, and the
  // counter moves even when nothing matched.
  all.erase(std::remove_if(all.begin(), all.end(), gone), all.end());
  writeIndex(all);
  for (const auto& o : objects) DiffArea::remove(dir(), o);
  changed();
}

}  // namespace platform::host
