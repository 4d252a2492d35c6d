/*
 * Builds the volume list afresh on every call: partition volumes from the GPT or MBR tables of
 * ready disks, then explicit volumes from volumes.d confs, and resolves names, including snapshot
 * devices, against that list. MBR partitions take their GUIDs from the mount table, or a derived
 * one when an earlier volume already has that GUID; the keys of kept GUIDs are written back.
 * VolumeBytes maps a volume's contiguous offsets onto pieces of host files, opening each distinct
 * file once, and translates volume ranges to host spans and back.
 */
#include "platform/linux/machine_volumes.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "platform/linux/conf_file.h"
#include "platform/linux/diff_area.h"
#include "platform/linux/machine_disks.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/partition_tables.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

const std::string kVolumePrefix = "\\\\?\\Volume";

// A disk whose tables were copied from another one carries its signature:
// its partitions get names of their own, derived with the disk's number.
std::string uniqueGuid(const MountTable& mounts, const PartitionKey& key,
                       const std::vector<MachineVolume>& taken, bool& recorded) {
  // Stored GUIDs are lower case, so the candidate is lowered before comparing.
  auto used = [&](const std::string& g) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const MachineVolume& v) { return v.guid == lowerText(g); });
  };
  // recorded ends true only when the mount table's GUID is kept; a derived GUID is not written
  // back.
  recorded = true;
  std::string guid = mounts.partitionGuid(key);
  if (!used(guid)) return guid;
  recorded = false;
  // The signature is mixed with disk number plus one, so the same signature and offset on two
  // disks gives two keys, and disk 0 also changes it: x ^ (c * 1) differs from x for any nonzero
  // c.
  return derivedGuid(PartitionKey{key.signature ^ (0x9E3779B9u * (key.disk + 1)), key.offset,
                                  key.disk});
}

void addPartitionVolumes(const MachineDisk& disk, const MountTable& mounts,
                         std::vector<PartitionKey>& keys, std::vector<MachineVolume>& out) {
  auto file = HostFile::open(disk.path, false);
  // An unopenable disk adds no volumes and reports nothing.
  if (!file) return;
  auto size = file->size();
  ByteReader read = MachineDisk::reader(*file);
  // Any media other than Fixed, Unknown included, yields a removable drive.
  DriveKind kind = disk.media == Media::Fixed ? DriveKind::Fixed : DriveKind::Removable;
  auto add = [&](std::string guid, std::uint64_t offset, std::uint64_t length) {
    // With a known size, a partition at 512 KiB of length 1 MiB in a 1 MiB image is skipped; with
    // an unknown size it is kept.
    if (size && offset + length > *size) return;  // beyond the image: no device
    MachineVolume v;
    v.guid = lowerText(guid);
    v.device = kVolumePrefix + v.guid;
    v.extents = {Extent{disk.number, offset, length}};
    v.segments = {Segment{disk.path, offset, length}};
    v.kind = kind;
    v.sectorSize = disk.sectorSize;
    v.partition = true;
    out.push_back(std::move(v));
  };
  switch (tableKind(read)) {
    case TableKind::None: return;
    case TableKind::Gpt:
      // GPT entries carry their own unique GUID, so the mount table is not consulted.
      for (const auto& p : gptPartitions(read, disk.sectorSize))
        add(guidText(p.uniqueGuid), p.offset, p.length);
      return;
    case TableKind::Mbr: {
      auto layout = legacyLayout(read, disk.sectorSize, SIZE_MAX);
      if (!layout) return;
      for (const auto& e : layout->entries) {
        // Entries whose type does not describe a volume, and empty ones, get no device.
        if (!describesVolume(e.type) || e.length == 0) continue;
        PartitionKey key{layout->signature, e.offset, disk.number};
        bool recorded = false;
        // out holds every volume from earlier disks too, so a clash is detected across disks.
        std::string guid = uniqueGuid(mounts, key, out, recorded);
        if (recorded) keys.push_back(key);
        add(guid, e.offset, e.length);
      }
      return;
    }
  }
}

std::optional<MachineVolume> explicitVolume(const fs::path& root, const fs::path& conf) {
  auto values = readConf(conf);
  // A conf without a guid is ignored.
  if (values["guid"].empty()) return std::nullopt;
  MachineVolume v;
  v.guid = lowerText(values["guid"]);
  v.device = kVolumePrefix + v.guid;
  if (values["kind"] == "optical") v.kind = DriveKind::Optical;
  else if (values["kind"] == "removable") v.kind = DriveKind::Removable;
  // An image takes precedence over extents; the volume then has no extents and keeps the 512
  // sector size, and an image whose size cannot be read drops the volume.
  if (!values["image"].empty()) {
    std::error_code ec;
    std::uint64_t len = fs::file_size(values["image"], ec);
    if (ec) return std::nullopt;
    v.segments = {Segment{values["image"], 0, len}};
    return v;
  }
  std::istringstream list(values["extents"]);
  std::string item;
  bool first = true;
  while (std::getline(list, item, ',')) {
    unsigned long disk = 0;
    unsigned long long offset = 0, length = 0;
    // Each item is "disk:offset:length" with optional leading spaces; one malformed item or
    // unknown disk drops the whole volume.
    if (std::sscanf(item.c_str(), " %lu:%llu:%llu", &disk, &offset, &length) != 3)
      return std::nullopt;
    auto d = findDisk(root, static_cast<std::uint32_t>(disk));
    if (!d) return std::nullopt;
    // The sector size comes from the first extent's disk.
    if (first) v.sectorSize = d->sectorSize;
    first = false;
    v.extents.push_back(Extent{static_cast<std::uint32_t>(disk), offset, length});
    v.segments.push_back(Segment{d->path, offset, length});
  }
  if (v.extents.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string MachineVolume::guidPath() const { return device + "\\"; }

// A snapshot device has no segments, so its length is 0.
std::uint64_t MachineVolume::length() const {
  std::uint64_t sum = 0;
  for (const auto& s : segments) sum += s.length;
  return sum;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> MachineVolume::rangesOnDisk(std::uint32_t disk,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t length) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t start = 0;  // of the extent in the volume
  for (const auto& e : extents) {
    // With extents disk0 1000+500 and disk1 0+200, asking disk1 offset 100 length 50 gives start
    // 500, from 100, to 150, hence volume range [600, 650).
    const std::uint64_t from = std::max(offset, e.offset), to = std::min(offset + length, e.offset + e.length);
    if (e.disk == disk && from < to) out.emplace_back(start + (from - e.offset), start + (to - e.offset));
    start += e.length;
  }
  return out;
}

std::string MachineVolume::lockName() const {
  // A snapshot device has no GUID, so its lock name is the last component of its device name.
  if (!guid.empty()) return "Volume" + guid;
  return device.substr(device.find_last_of('\\') + 1);
}

std::string snapshotPrefix() { return "\\\\?\\GLOBALROOT\\Device\\"; }

std::vector<MachineVolume> enumerateVolumes(const fs::path& root) {
  std::vector<MachineVolume> out;
  MountTable mounts(root);
  std::vector<PartitionKey> keys;
  for (const auto& disk : listDisks(root))
    if (disk.ready) addPartitionVolumes(disk, mounts, keys, out);
  try {
    mounts.recordPartitions(keys);
  } catch (const std::exception&) {
    // A read-only machine root keeps the derived GUIDs, which are stable.
  }
  std::vector<fs::path> confs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "volumes.d", ec))
    if (entry.path().extension() == ".conf") confs.push_back(entry.path());
  // Sorting fixes the order of explicit volumes by file name, after all partition volumes.
  std::sort(confs.begin(), confs.end());
  for (const auto& c : confs)
    if (auto v = explicitVolume(root, c)) out.push_back(std::move(*v));
  return out;
}

std::optional<MachineVolume> findVolume(const fs::path& root, const std::string& name) {
  std::string bare = name;
  while (!bare.empty() && bare.back() == '\\') bare.pop_back();
  const std::string snap = snapshotPrefix();
  // The strict size test requires a nonempty object name after the prefix.
  if (bare.size() > snap.size() && sameText(bare.substr(0, snap.size()), snap)) {
    std::string object = bare.substr(snap.size());
    // Separators and dot names are rejected so the object stays a single entry under snapshots.
    if (object.find_first_of("/\\") != std::string::npos || object == "." || object == "..")
      return std::nullopt;
    if (!DiffArea::exists(root / "snapshots", object)) return std::nullopt;
    MachineVolume v;
    v.device = bare;
    v.snapshot = object;
    v.kind = DriveKind::NoRootDir;
    return v;
  }
  // Each lookup enumerates everything again; the first case-insensitive device match wins.
  for (auto& v : enumerateVolumes(root))
    if (sameText(v.device, bare)) return v;
  return std::nullopt;
}

Result<std::shared_ptr<VolumeBytes>> VolumeBytes::open(const std::vector<Segment>& segments,
                                                       bool writable) {
  auto bytes = std::shared_ptr<VolumeBytes>(new VolumeBytes);
  // Keyed by path, so segments in the same host file share one opened file.
  std::map<fs::path, std::pair<std::shared_ptr<HostFile>, HostFile::Identity>> files;
  for (const auto& s : segments) {
    auto& [f, id] = files[s.file];
    if (!f) {
      auto opened = HostFile::open(s.file, writable);
      // Any failed open aborts with its status.
      if (!opened) return Result<std::shared_ptr<VolumeBytes>>(opened.status());
      f = std::make_shared<HostFile>(std::move(*opened));
      id = f->identity();
    }
    // start is the running volume offset, so pieces lie end to end in volume order.
    bytes->pieces_.push_back(Piece{f, id, s.fileOffset, bytes->size_, s.length});
    bytes->size_ += s.length;
  }
  return bytes;
}

std::vector<VolumeBytes::Span> VolumeBytes::spans(std::uint64_t offset, std::size_t count) const {
  std::vector<Span> out;
  const std::uint64_t end = offset + count;
  for (const auto& p : pieces_) {
    // Pieces with offsets 0+100 and 100+100, asked for offset 80 count 50, give spans of 20 and 30
    // bytes.
    const std::uint64_t from = std::max(offset, p.start), to = std::min(end, p.start + p.length);
    if (from < to) out.push_back(Span{p.identity, p.fileOffset + (from - p.start), to - from});
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> VolumeBytes::rangesOf(const Span& span) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t end = span.fileOffset + span.length;
  for (const auto& p : pieces_) {
    // Only pieces of the same host file count; a file used by several pieces can map to several
    // volume ranges.
    if (!(p.identity == span.file)) continue;
    const std::uint64_t from = std::max(span.fileOffset, p.fileOffset), to = std::min(end, p.fileOffset + p.length);
    if (from < to) out.emplace_back(p.start + (from - p.fileOffset), p.start + (to - p.fileOffset));
  }
  return out;
}

template <class Fn>
Result<std::size_t> VolumeBytes::each(std::uint64_t offset, std::size_t count, Fn fn) {
  std::size_t done = 0;
  for (const auto& p : pieces_) {
    if (done == count) break;
    std::uint64_t at = offset + done;
    if (at < p.start || at >= p.start + p.length) continue;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, p.start + p.length - at));
    auto r = fn(*p.file, p.fileOffset + (at - p.start), done, n);
    if (!r) return r;
    done += r.value();
    // A short transfer ends the walk, so later pieces are not reached.
    if (r.value() < n) break;  // the host file ends early
  }
  return done;
}

Result<std::size_t> VolumeBytes::readAt(std::uint64_t offset, std::uint8_t* buf,
                                        std::size_t count) {
  return each(offset, count, [buf](const HostFile& f, std::uint64_t at, std::size_t done,
                                   std::size_t n) -> Result<std::size_t> {
    auto r = f.readAt(at, buf + done, n);
    // A sparse image shorter than its volume reads as zeros.
    if (r && r.value() < n) std::fill(buf + done + r.value(), buf + done + n, 0);
    return r ? Result<std::size_t>(n) : r;
  });
}

Result<std::size_t> VolumeBytes::writeAt(std::uint64_t offset, const std::uint8_t* buf,
                                         std::size_t count) {
  return each(offset, count,
              [buf](const HostFile& f, std::uint64_t at, std::size_t done, std::size_t n) {
                // The written count is returned unchanged, so a short write ends the walk.
                return f.writeAt(at, buf + done, n);
              });
}

}  // namespace platform::host
