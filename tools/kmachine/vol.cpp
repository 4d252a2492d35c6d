// kmachine vol: volumes of the machine root: NTFS formatting and file
// copies through the ntfs-3g tools on an extracted copy of the volume's
// bytes, mount points and explicit (spanned, optical) volumes.
//
// A volume is named by "<disk>:<index>" (the index-th partition volume of
// the disk, from 0), by "{guid}" or its "\\?\Volume{guid}" path, by a mount
// point ("C:\") or by the name of an explicit volume.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "platform/linux/change_feed.h"
#include "platform/linux/conf_file.h"
#include "platform/linux/machine_writer.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/mount_table.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

// Declared for posix_spawnp in run, so each tool gets kmachine's own environment.
extern char** environ;

namespace kmachine {
namespace {

namespace fs = std::filesystem;
using platform::host::MachineVolume;
using platform::host::VolumeBytes;

// Empty text is not all digits, so "0:" or ":1" falls through to the other name forms in resolve.
bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

MachineVolume resolve(const std::string& name) {
  const fs::path r = root();
  auto volumes = platform::host::enumerateVolumes(r);
  auto colon = name.find(':');
  if (colon != std::string::npos && allDigits(name.substr(0, colon)) &&
      allDigits(name.substr(colon + 1))) {
    const std::uint64_t disk = parseNumber(name.substr(0, colon));
    std::uint64_t index = parseNumber(name.substr(colon + 1));
    // Counts down only over single-extent volumes on that disk, in enumeration order: "0:1" skips
    // the first such volume and returns the second, and spanned volumes never match.
    for (const auto& v : volumes)
      if (v.extents.size() == 1 && v.extents[0].disk == disk && index-- == 0) return v;
    throw std::runtime_error("no volume " + name);
  }
  std::string guid;
  if (!name.empty() && name[0] == '{') guid = name;
  else if (name.rfind("\\\\?\\", 0) == 0) {
    // When findVolume finds nothing, guid stays empty, so the final loop matches no volume and the
    // call throws.
    if (auto v = platform::host::findVolume(r, name)) return *v;
  } else if (name.size() >= 2 && name[1] == ':') {
    // "C:" and "C:\" both become "C:\"; if several table entries match, the last one's GUID wins.
    std::string point = name.back() == '\\' ? name : name + "\\";
    for (const auto& [p, g] : platform::host::MountTable(r).mounts())
      if (platform::host::sameText(p, point)) guid = g;
  } else {
    // An empty guid value leaves nothing to match, so resolution ends in the throw below.
    guid = platform::host::readConf(r / "volumes.d" / (name + ".conf"))["guid"];
  }
  for (const auto& v : volumes)
    if (!guid.empty() && platform::host::sameText(v.guid, guid)) return v;
  throw std::runtime_error("no volume " + name);
}

// Runs a tool; its diagnostics are shown only when it fails.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The log is named by kmachine's process id and truncated for each tool; it takes both output
  // streams and is deleted once the tool has ended, whatever its outcome.
  std::string log = (fs::temp_directory_path() / ("kmachine-tool-" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Order matters: fd 1 is opened on the log first, then fd 2 is duplicated from it, so stderr
  // lands in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawnp looks the tool up on PATH; a nonzero rc means the spawn itself failed and is
  // reported without the log.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal also counts as failure, since WIFEXITED is then false.
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::cerr << std::ifstream(log).rdbuf();
  std::error_code ec;
  fs::remove(log, ec);
  if (!ok) throw std::runtime_error(argv[0] + " failed");
}

constexpr std::size_t kChunk = 1 << 20;

// Looks only at the first n bytes, the part a short last read filled.
bool isZero(const std::vector<std::uint8_t>& b, std::size_t n) {
  return std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t x) { return x == 0; });
}

// A sparse host copy of a volume's bytes, removed with the object.
class VolumeCopy {
 public:
  // Rejects snapshots up front, since the copy exists to be written back; then makes a unique
  // temporary file and fills it from the volume.
  explicit VolumeCopy(const MachineVolume& v) : volume_(v) {
    if (!v.snapshot.empty()) throw std::runtime_error("a snapshot cannot be written");
    std::string tmpl = (fs::temp_directory_path() / "kmachine-vol-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    path_ = tmpl;
    platform::host::HostFile out = std::move(*platform::host::HostFile::open(path_, true));
    ::close(fd);
    // Sizing first gives the file the volume's full length, so chunks that are never written read
    // back as zeros and tools see the whole volume.
    fs::resize_file(path_, v.length());
    auto src = open(false);
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t off = 0; off < v.length(); off += kChunk) {
      auto got = src->readAt(off, buf.data(), buf.size());
      if (!got) throw std::runtime_error("cannot read the volume");
      // Zero chunks are skipped and stay holes: a volume whose second 1 MiB chunk is all zeros
      // gets only its first and third chunks written.
      if (!isZero(buf, got.value())) out.writeAt(off, buf.data(), got.value());
    }
  }
  // Removal errors are ignored so the destructor cannot throw.
  ~VolumeCopy() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Writes the chunks that changed back into the volume, as writes the
  // change-tracking driver sees.
  void writeBack() {
    // Reads the copy and the volume chunk by chunk and writes only chunks whose bytes differ, all
    // under one hold of the machine write lock taken before the first write.
    auto dst = open(true);
    auto in = std::move(*platform::host::HostFile::open(path_, false));
    std::vector<std::uint8_t> mine(kChunk), theirs(kChunk);
    platform::host::MachineWriter writer(root());
    platform::host::MachineWriter::Hold hold(writer);
    if (!hold.status()) throw std::runtime_error("cannot take the machine write lock");
    // Passed to hold.write, forwarding each written range together with the volume's device and
    // sector size to recordVolumeWrite.
    auto record = [this](std::uint64_t off, std::uint64_t n) {
      platform::recordVolumeWrite(volume_.device, off, n, volume_.sectorSize);
    };
    for (std::uint64_t off = 0; off < volume_.length(); off += kChunk) {
      auto a = in.readAt(off, mine.data(), mine.size());
      auto b = dst->readAt(off, theirs.data(), theirs.size());
      if (!a || !b) throw std::runtime_error("cannot read back the volume");
      // Compares only the bytes both reads returned, so a short read on either side limits the
      // chunk to that prefix.
      std::size_t n = std::min(a.value(), b.value());
      // Unchanged chunks are skipped, so a put that alters only the chunk at offset 2 MiB yields a
      // single write and a single record.
      if (std::memcmp(mine.data(), theirs.data(), n) == 0) continue;
      auto w = hold.write(*dst, off, mine.data(), n, record);
      // A partial write is an error, like a failed one.
      if (!w || w.value() != n) throw std::runtime_error("cannot write the volume");
    }
  }

 private:
  // Opens the volume's segments for reading or writing; failing to open throws rather than
  // returning empty.
  std::shared_ptr<VolumeBytes> open(bool writable) const {
    auto b = VolumeBytes::open(volume_.segments, writable);
    if (!b) throw std::runtime_error("cannot open the volume's bytes");
    return *b;
  }
  MachineVolume volume_;
  fs::path path_;
};

// Formats through a sparse copy: mkntfs writes the copy, then writeBack moves the changed chunks
// into the volume.
int format(const Args& args) {
  const Options o(args, {{"cluster", true}, {"label", true}});
  const Args a = o.positional(2, 2, "vol format <vol> ntfs [options]");
  if (a[1] != "ntfs") throw UsageError("unknown file system " + a[1] + " (only ntfs)");
  // The cluster size goes through parseSize, so "--cluster 64K" passes 65536 to mkntfs; without
  // the option 4096 is used.
  const std::string cluster = std::to_string(parseSize(o.value("cluster").value_or("4096")));
  const std::string label = o.value("label").value_or("kestrad");
  MachineVolume v = resolve(a[0]);
  // The partition's first sector, given to mkntfs as -p: an extent at byte 1048576 with 512-byte
  // sectors gives 2048, and a volume without extents gives 0.
  std::uint64_t start = v.extents.empty() ? 0 : v.extents[0].offset / v.sectorSize;
  VolumeCopy copy(v);
  // -F lets mkntfs format a regular file, -Q skips zeroing the volume, and -H and -S give it a
  // 255-head, 63-sector geometry.
  run({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(v.sectorSize), "-c", cluster, "-p",
       std::to_string(start), "-H", "255", "-S", "63", "-L", label, copy.path().string()});
  copy.writeBack();
  return 0;
}

int put(const Args& args) {
  const Args a = Options(args, {}).positional(3, 3, "vol put <vol> <host file> <\\path>");
  MachineVolume v = resolve(a[0]);
  // Turns the machine path into an ntfscp one: "Windows\a.txt" becomes "/Windows/a.txt".
  std::string dest = a[2];
  std::replace(dest.begin(), dest.end(), '\\', '/');
  if (dest.empty() || dest[0] != '/') dest = "/" + dest;
  VolumeCopy copy(v);
  run({"ntfscp", "-f", "-q", copy.path().string(), a[1], dest});
  copy.writeBack();
  return 0;
}

// A file whose clusters are allocated but not written, as a preallocated
// file is: only the file system's own records change.
int alloc(const Args& args) {
  // Creates the file empty by copying /dev/null, then ntfsfallocate extends it to the parseSize
  // length, so "64M" allocates 67108864 bytes.
  const Args a = Options(args, {}).positional(3, 3, "vol alloc <vol> <\\path> <length>");
  MachineVolume v = resolve(a[0]);
  std::string dest = a[1];
  std::replace(dest.begin(), dest.end(), '\\', '/');
  if (dest.empty() || dest[0] != '/') dest = "/" + dest;
  VolumeCopy copy(v);
  run({"ntfscp", "-f", "-q", copy.path().string(), "/dev/null", dest});
  run({"ntfsfallocate", "-l", std::to_string(parseSize(a[2])), copy.path().string(), dest});
  copy.writeBack();
  return 0;
}

int mount(const Args& args) {
  const Args a = Options(args, {}).positional(2, 2, "vol mount <vol> <X:\\ or folder>");
  MachineVolume v = resolve(a[0]);
  // Points are stored ending in a backslash, so "D:" is kept as "D:\".
  std::string point = a[1].back() == '\\' ? a[1] : a[1] + "\\";
  if (point.size() == 2) point += "\\";
  // Only a volume with a GUID can be entered, since the mount table maps points to GUIDs.
  if (v.guid.empty()) throw std::runtime_error("a snapshot cannot be mounted");
  platform::host::MountTable(root()).setMount(point, v.guid);
  return 0;
}

int unmount(const Args& args) {
  const Args a = Options(args, {}).positional(1, 1, "vol unmount <X:\\ or folder>");
  // Applies the same trailing-backslash rule as mount, so "D:" removes the entry stored as "D:\".
  platform::host::MountTable(root()).removeMount(a[0].back() == '\\' ? a[0] : a[0] + "\\");
  return 0;
}

// 64-bit FNV-1a hash, used to derive a stable GUID for an explicit volume from its name.
std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// vol spanned <name> <disk>:<offset>:<length>... [--guid G] [--kind K] [--image F]
int spanned(const Args& args) {
  // Records an explicit volume as volumes.d/<name>.conf: the given options as keys, the extents
  // normalized to bytes, and a GUID derived from the name when none is given.
  const Options o(args, {{"guid", true}, {"kind", true}, {"image", true}});
  const Args a = o.positional(1, SIZE_MAX, "vol spanned <name> <disk>:<offset>:<length>... [options]");
  const std::string& name = a[0];
  // The name becomes a file name under volumes.d, so separators and dots are refused: "a/b" or
  // "x.y" fails.
  if (name.find_first_of("/\\.") != std::string::npos)
    throw UsageError("volume names are plain words: " + name);
  std::map<std::string, std::string> conf;
  for (const auto& [key, value] : o.given()) conf[key] = value;
  std::string extents;
  for (std::size_t i = 1; i < a.size(); ++i) {
    // Without a first colon, c2 is searched from npos and is npos too, so both malformed cases
    // fail together.
    auto c1 = a[i].find(':'), c2 = a[i].find(':', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos)
      throw UsageError("expected <disk>:<offset>:<length>, got " + a[i]);
    // Each extent is stored as disk:offset:length in plain bytes, comma-joined: "1:1M:64M" becomes
    // "1:1048576:67108864".
    extents += (extents.empty() ? "" : ",") + std::to_string(parseNumber(a[i].substr(0, c1))) +
               ":" + std::to_string(parseSize(a[i].substr(c1 + 1, c2 - c1 - 1))) + ":" +
               std::to_string(parseSize(a[i].substr(c2 + 1)));
  }
  // With no extents given, the key is left out of the conf.
  if (!extents.empty()) conf["extents"] = extents;
  // An absent or empty --guid is replaced by one built from two hashes of the name, so rerunning
  // with the same name yields the same GUID.
  if (conf["guid"].empty())
    conf["guid"] = platform::host::derivedGuid({static_cast<std::uint32_t>(fnv(name)), fnv(name + "#"), 0});
  fs::create_directories(root() / "volumes.d");
  platform::host::writeConf(root() / "volumes.d" / (name + ".conf"), conf);
  std::cout << "\\\\?\\Volume" << conf["guid"] << "\\\n";
  return 0;
}

const char* kindName(platform::DriveKind k) {
  switch (k) {
    case platform::DriveKind::Fixed: return "fixed";
    case platform::DriveKind::Removable: return "removable";
    case platform::DriveKind::Optical: return "optical";
    default: return "other";
  }
}

// Prints one line per volume: GUID path, kind, length, extents as disk:offset:length, then every
// mount point whose GUID equals the volume's exactly.
int list(const Args& args) {
  Options(args, {}).positional(0, 0, "vol list");
  platform::host::MountTable mounts(root());
  for (const auto& v : platform::host::enumerateVolumes(root())) {
    std::cout << v.guidPath() << " " << kindName(v.kind) << " length=" << v.length()
              << " extents=";
    for (std::size_t i = 0; i < v.extents.size(); ++i)
      std::cout << (i ? "," : "") << v.extents[i].disk << ":" << v.extents[i].offset << ":"
                << v.extents[i].length;
    for (const auto& [point, guid] : mounts.mounts())
      if (guid == v.guid) std::cout << " " << point;
    std::cout << "\n";
  }
  return 0;
}

// Dispatches on the first word and hands the remaining arguments to that command; an unknown word
// throws UsageError.
int vol(const Args& args) {
  if (args.empty()) throw UsageError("missing command: vol format|put|alloc|mount|unmount|spanned|list ...");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "format") return format(rest);
  if (args[0] == "put") return put(rest);
  if (args[0] == "alloc") return alloc(rest);
  if (args[0] == "mount") return mount(rest);
  if (args[0] == "unmount") return unmount(rest);
  if (args[0] == "spanned") return spanned(rest);
  if (args[0] == "list") return list(rest);
  throw UsageError("unknown vol command " + args[0]);
}

const Registration reg(
    "vol",
    "vol format <vol> ntfs [--cluster 4096] [--label L]\n"
    "  vol put <vol> <host file> <\\path>   (a hibernation file last: it locks the volume)\n"
    "  vol alloc <vol> <\\path> <length>   (its clusters allocated, not written)\n"
    "  vol mount <vol> <X:\\ or folder>   vol unmount <X:\\ or folder>\n"
    "  vol spanned <name> <disk>:<offset>:<length>... [--guid {G}] [--kind optical] [--image F]\n"
    "  vol list       (<vol>: <disk>:<index>, {guid}, \\\\?\\Volume{guid}, X:\\ or a name)",
    vol);

}  // namespace
}  // namespace kmachine
