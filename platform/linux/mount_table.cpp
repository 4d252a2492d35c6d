/*
 * Keeps the <root>/mounts table in memory: load parses its volume and mount lines, and save writes
 * every line to mounts.tmp and then renames that file over mounts. Each change takes the
 * mounts.lock file lock, reloads, edits and saves, so edits made by other processes under the same
 * lock are kept. A partition without a volume line gets its GUID from derivedGuid, which depends
 * only on the key, so a key has the same GUID before and after it is recorded.
 */
#include "platform/linux/mount_table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

// Scrambles all 64 bits, so keys that differ in one bit give unrelated values; derivedGuid uses it
// to spread the key over the GUID.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool sameText(const std::string& a, const std::string& b) { return lowerText(a) == lowerText(b); }

std::string derivedGuid(const PartitionKey& key) {
  // The disk number is mixed in only when the signature is 0, so the number of a disk with a
  // signature never changes its GUIDs. The five fields are the high 32, middle 16 and low 16 bits
  // of a, then the top 16 and low 48 bits of b.
  std::uint64_t a = mix(((std::uint64_t(key.signature) << 32) |
                         (key.signature == 0 ? key.disk : 0)) ^ mix(key.offset));
  std::uint64_t b = mix(a ^ key.offset);
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", unsigned(a >> 32),
                unsigned((a >> 16) & 0xFFFF), unsigned(a & 0xFFFF), unsigned(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

MountTable::MountTable(fs::path root) : root_(std::move(root)) { load(); }

void MountTable::load() {
  volumes_.clear();
  mounts_.clear();
  std::ifstream in(root_ / "mounts");
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of a CRLF line, which would otherwise stay on the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "volume") {
      VolumeLine v{};
      std::string sig;
      // A volume line missing a field is skipped; the signature is read as hex, and the GUID is
      // lower-cased to match what save and derivedGuid write.
      if (words >> v.guid >> sig >> v.offset) {
        v.signature = static_cast<std::uint32_t>(std::stoul(sig, nullptr, 16));
        v.guid = lowerText(v.guid);
        volumes_.push_back(v);
      }
    } else if (kind == "mount") {
      // A mount point may contain spaces, so it runs from column 6, just past "mount ", up to the
      // last space, and the GUID is the word after that space; a line with no space past that
      // column is skipped.
      auto last = line.find_last_of(' ');
      if (last == std::string::npos || last <= 6) continue;
      mounts_.emplace_back(line.substr(6, last - 6), lowerText(line.substr(last + 1)));
    }
  }
}

void MountTable::save() const {
  fs::path tmp = root_ / "mounts.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& v : volumes_) {
      char sig[9];
      std::snprintf(sig, sizeof sig, "%08x", v.signature);
      out << "volume " << v.guid << " " << sig << " " << v.offset << "\n";
    }
    for (const auto& [point, guid] : mounts_) out << "mount " << point << " " << guid << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // The reader of mounts sees either the old table or the complete new one, because the new table
  // is renamed over it only after it is fully written.
  fs::rename(tmp, root_ / "mounts");
}

std::string MountTable::partitionGuid(const PartitionKey& key) const {
  for (const auto& v : volumes_)
    if (v.signature == key.signature && v.offset == key.offset) return v.guid;
  return derivedGuid(key);
}

void MountTable::recordPartitions(const std::vector<PartitionKey>& keys) {
  auto missing = [&](const PartitionKey& k) {
    return std::none_of(volumes_.begin(), volumes_.end(), [&](const VolumeLine& v) {
      return v.signature == k.signature && v.offset == k.offset;
    });
  };
  // The table is checked first without the lock, so the usual case of nothing new takes no lock.
  // After locking, it is reloaded and checked again, because another process may have added the
  // same lines in the meantime.
  if (std::none_of(keys.begin(), keys.end(), missing)) return;
  FileLock lock(lockFile(root_, "mounts.lock"), true);
  load();
  bool changed = false;
  for (const auto& k : keys) {
    if (!missing(k)) continue;
    volumes_.push_back({derivedGuid(k), k.signature, k.offset});
    changed = true;
  }
  if (changed) save();
}

void MountTable::setMount(const std::string& point, const std::string& guid) {
  FileLock lock(lockFile(root_, "mounts.lock"), true);
  load();
  auto it = std::find_if(mounts_.begin(), mounts_.end(),
                         [&](const auto& m) { return sameText(m.first, point); });
  if (it != mounts_.end()) it->second = lowerText(guid);
  else mounts_.emplace_back(point, lowerText(guid));
  save();
}

void MountTable::removeMount(const std::string& point) {
  FileLock lock(lockFile(root_, "mounts.lock"), true);
  load();
  mounts_.erase(std::remove_if(mounts_.begin(), mounts_.end(),
                               [&](const auto& m) { return sameText(m.first, point); }),
                mounts_.end());
  save();
}

}  // namespace platform::host
