// kmachine disk: physical drives of the machine root and their partition
// tables (boot record, extended boot record chain, protective MBR + GPT),
// written by our own code.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "platform/linux/conf_file.h"
#include "platform/linux/host_file.h"
#include "platform/linux/machine_disks.h"
#include "platform/linux/machine_writer.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

namespace kmachine {
namespace {

namespace fs = std::filesystem;
using platform::host::HostFile;

// One table entry from the command line.
struct Entry {
  std::uint8_t type = 0;
  std::uint64_t start = 0, sectors = 0;  // in disk sectors
};

// Splits the text at its first two colons, so "7:2048:4096" gives type 7, start 2048 and 4096
// sectors. The type must fit a byte, and start and count must fit the table's 32-bit fields.
Entry parseEntry(const std::string& text) {
  auto a = text.find(':'), b = text.find(':', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos)
    throw UsageError("expected <type>:<startLBA>:<sectors>, got " + text);
  Entry e;
  std::uint64_t type = parseNumber(text.substr(0, a));
  if (type > 0xFF) throw UsageError("partition type out of range: " + text);
  e.type = static_cast<std::uint8_t>(type);
  e.start = parseNumber(text.substr(a + 1, b - a - 1));
  e.sectors = parseNumber(text.substr(b + 1));
  if (e.start > 0xFFFFFFFFull || e.sectors > 0xFFFFFFFFull)
    throw UsageError("entry does not fit 32 bits: " + text);
  return e;
}

// Little-endian, as the table fields need: 0x12345678 is stored as 78 56 34 12.
void put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One 16-byte slot: CHS fields say "use LBA".
void putSlot(std::uint8_t* sector, int slot, std::uint8_t type, std::uint64_t relative,
             std::uint64_t count) {
  // The four 16-byte slots start at byte 446 of the sector.
  std::uint8_t* e = sector + 446 + 16 * slot;
  std::memset(e, 0, 16);
  // The CHS fields are filled with their maximum values, so readers take the LBA fields instead.
  e[1] = e[5] = 0xFE;
  e[2] = e[3] = e[6] = e[7] = 0xFF;
  e[4] = type;
  // relative is the start counted from the sector holding this table; count is the partition
  // length in sectors.
  put32(e + 8, relative);
  put32(e + 12, count);
}

// A zeroed sector of the disk's size with the 0x55 0xAA signature at bytes 510 and 511, even when
// sectors are 4096 bytes.
std::vector<std::uint8_t> bootRecord(std::uint32_t sectorSize) {
  std::vector<std::uint8_t> s(sectorSize, 0);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Opens disk n of the machine root as a byte range covering its whole image file and writes whole
// sectors into it.
class DiskWriter {
 public:
  // disk_ is declared first, so need() has already found the disk when the body opens its image. A
  // failure to open or size the file, or to map its bytes, ends in one runtime_error.
  explicit DiskWriter(std::uint32_t n) : disk_(need(n)), writer_(root()) {
    auto f = HostFile::open(disk_.path, false);
    auto size = f ? f->size() : platform::Result<std::uint64_t>::failure(f.error());
    auto bytes = size ? platform::host::VolumeBytes::open({{disk_.path, 0, *size}}, true)
                      : platform::Result<std::shared_ptr<platform::host::VolumeBytes>>(size.status());
    if (!bytes) throw std::runtime_error("cannot open " + disk_.path.string());
    bytes_ = std::move(*bytes);
  }
  std::uint32_t sectorSize() const { return disk_.sectorSize; }
  // Whole sectors only; any trailing partial sector is ignored.
  std::uint64_t sectors() const { return bytes_->size() / disk_.sectorSize; }
  void write(std::uint64_t lba, const std::vector<std::uint8_t>& bytes) {
    // The byte offset is lba times the sector size; a short or failed write throws.
    auto r = writer_.write(*bytes_, lba * disk_.sectorSize, bytes.data(), bytes.size());
    if (!r || r.value() != bytes.size()) throw std::runtime_error("write failed on disk image");
  }

 private:
  static platform::host::MachineDisk need(std::uint32_t n) {
    auto d = platform::host::findDisk(root(), n);
    if (!d) throw std::runtime_error("no disk " + std::to_string(n));
    return *d;
  }
  platform::host::MachineDisk disk_;
  platform::host::MachineWriter writer_;
  std::shared_ptr<platform::host::VolumeBytes> bytes_;
};

// A disk number: the first positional word.
std::uint32_t diskNumber(const Args& positional) {
  // Callers check that positional is not empty before calling.
  const std::uint64_t n = parseNumber(positional[0]);
  if (n > UINT32_MAX) throw UsageError("disk number out of range: " + positional[0]);
  return static_cast<std::uint32_t>(n);
}

// Refuses unknown options among the words of mbr and gpt.
void noOptions(const Args& a) {
  // Any word starting with "--" is refused, so a mistyped option is not parsed as an entry.
  for (const std::string& w : a)
    if (w.rfind("--", 0) == 0) throw UsageError("unknown option " + w);
}

int add(const Args& args) {
  // Options marked true take a value; the others are flags.
  const Options o(args, {{"size", true}, {"sector", true}, {"removable"}, {"not-ready"}, {"device", true},
                         {"force"}});
  const std::uint32_t n = diskNumber(o.positional(1, 1, "disk add <n> [options]"));
  // Without --size the image is 64 << 20 bytes (64 MiB).
  const std::uint64_t size = o.has("size") ? parseSize(*o.value("size")) : 64ull << 20;
  std::map<std::string, std::string> conf{{"media", o.has("removable") ? "removable" : "fixed"},
                                          {"ready", o.has("not-ready") ? "no" : "yes"},
                                          {"sectorsize", o.value("sector").value_or("512")}};
  // Only 512- and 4096-byte sectors are accepted.
  if (conf["sectorsize"] != "512" && conf["sectorsize"] != "4096")
    throw UsageError("sector size must be 512 or 4096");
  if (auto device = o.value("device")) {
    conf["device"] = *device;
    // Without an explicit --sector, the conf leaves out sectorsize so the device's own size is
    // used.
    if (!o.has("sector")) conf.erase("sectorsize");  // the device's own
  }
  const fs::path img = platform::host::diskImage(root(), n);
  const fs::path confFile = platform::host::diskConf(root(), n);
  std::error_code ec;
  // The error_code form makes an unreadable path count as absent rather than throw.
  if (!o.has("force") && (fs::exists(img, ec) || fs::exists(confFile, ec)))
    throw std::runtime_error("disk " + std::to_string(n) + " exists; --force replaces it");
  fs::create_directories(root() / "disks");
  // Removes any old image before recreating it; when a device is given, no image is created
  // afterward.
  fs::remove(img);
  if (!conf.count("device")) {
    { std::ofstream touch(img); }
    fs::resize_file(img, size);
  }
  // The conf file is written last, after the image exists.
  platform::host::writeConf(confFile, conf);
  return 0;
}

// disk mbr <n> <type>:<start>:<sectors>... [--extended <type>:<start>:<sectors>...]
// The logical partitions after --extended live in the primary extended
// entry (type 5, 0x0F or 0x85): the first extended record sits at the
// container's start, each later one in the sector before its partition.
int mbr(const Args& a) {
  // The disk number must come first, not an option.
  if (a.empty() || a[0].rfind("--", 0) == 0)
    throw UsageError("missing arguments (usage: disk mbr <n> <type>:<startLBA>:<sectors> ...)");
  std::uint32_t n = diskNumber(a);
  std::vector<Entry> primary, logical;
  // The default signature is derived from the disk number.
  std::uint32_t signature = 0x4B440000u + n;
  bool inExtended = false;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--extended") {
      inExtended = true;
    } else if (a[i] == "--signature" || a[i].rfind("--signature=", 0) == 0) {
      if (a[i] == "--signature" && i + 1 >= a.size()) throw UsageError("--signature needs a value");
      // substr(12) drops the 12 characters of "--signature=".
      const std::string text = a[i] == "--signature" ? a[++i] : a[i].substr(12);
      const std::uint64_t value = parseNumber(text);
      if (value > UINT32_MAX) throw UsageError("signature out of range: " + text);
      signature = static_cast<std::uint32_t>(value);
    } else {
      // Refuses any other option-like word; every later word is an entry, logical once --extended
      // has been seen.
      noOptions({a[i]});
      (inExtended ? logical : primary).push_back(parseEntry(a[i]));
    }
  }
  if (primary.size() > 4) throw UsageError("at most four primary entries");
  DiskWriter disk(n);
  auto record = bootRecord(disk.sectorSize());
  // The disk signature sits at byte 440 of the boot record.
  put32(record.data() + 440, signature);
  const Entry* container = nullptr;
  for (std::size_t i = 0; i < primary.size(); ++i) {
    const Entry& e = primary[i];
    putSlot(record.data(), static_cast<int>(i), e.type, e.start, e.sectors);
    // Only the first extended-type primary entry holds the logical chain.
    if (e.type == 0x05 || e.type == 0x0F || e.type == 0x85) container = container ? container : &e;
  }
  if (!logical.empty() && !container) throw UsageError("--extended needs an extended entry");
  disk.write(0, record);
  std::vector<std::uint64_t> ebrAt;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    // The first extended record sits at the container's start and each later one in the sector
    // before its partition. Each must lie inside the container and before its own partition.
    std::uint64_t at = i == 0 ? container->start : logical[i].start - 1;
    if (logical[i].start <= at || at < container->start)
      throw std::runtime_error("logical partition does not leave room for its record");
    ebrAt.push_back(at);
  }
  for (std::size_t i = 0; i < logical.size(); ++i) {
    auto ebr = bootRecord(disk.sectorSize());
    // The logical entry is relative to its own record. With container 2048, logical partitions at
    // 4096 (1000 sectors) and 6000 (500 sectors), the records go to 2048 and 5999, and the first
    // one's slot 0 is 2048 sectors after it.
    putSlot(ebr.data(), 0, logical[i].type, logical[i].start - ebrAt[i], logical[i].sectors);
    if (i + 1 < logical.size()) {
      std::uint64_t next = ebrAt[i + 1];
      // The link is relative to the container start and spans from the next record to the end of
      // its partition. In the example that gives 5999 - 2048 = 3951 and 6000 + 500 - 5999 = 501.
      putSlot(ebr.data(), 1, 0x05, next - container->start,
              logical[i + 1].start + logical[i + 1].sectors - next);
    }
    disk.write(ebrAt[i], ebr);
  }
  return 0;
}

// Standard reflected CRC-32 with polynomial 0xEDB88320, initial value all ones and a final
// inversion, as the GPT header and entry array need.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// disk gpt <n> [<start>:<sectors>...]: a protective MBR, the GPT header at
// LBA 1 and 128 entries of 128 bytes from LBA 2 (basic-data partitions).
int gpt(const Args& a) {
  // Refuses option words anywhere, since gpt takes none.
  noOptions(a);
  if (a.empty()) throw UsageError("missing arguments (usage: disk gpt <n> [<startLBA>:<sectors> ...])");
  std::uint32_t n = diskNumber(a);
  DiskWriter disk(n);
  const std::uint32_t ss = disk.sectorSize();
  const std::uint64_t last = disk.sectors() - 1;
  auto record = bootRecord(ss);
  // The protective entry covers LBA 1 to the last sector, capped at what 32 bits can hold.
  putSlot(record.data(), 0, 0xEE, 1, std::min<std::uint64_t>(last, 0xFFFFFFFFull));
  disk.write(0, record);

  static const std::array<std::uint8_t, 16> basicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9,
                                                         0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6,
                                                         0xB7, 0x26, 0x99, 0xC7};
  // 128 entries of 128 bytes make a 16384-byte array.
  std::vector<std::uint8_t> entries(128 * 128, 0);
  for (std::size_t i = 1; i < a.size(); ++i) {
    auto colon = a[i].find(':');
    // More than 128 partitions cannot fit the array.
    if (colon == std::string::npos || i > 128) throw UsageError("expected <startLBA>:<sectors>, got " + a[i]);
    std::uint64_t start = parseNumber(a[i].substr(0, colon));
    std::uint64_t count = parseNumber(a[i].substr(colon + 1));
    std::uint8_t* e = entries.data() + 128 * (i - 1);
    std::memcpy(e, basicData.data(), 16);
    // Each partition's unique GUID bytes are derived from the disk number and the entry index, so
    // reruns write the same bytes.
    for (int k = 0; k < 16; ++k) e[16 + k] = static_cast<std::uint8_t>(0x40 + n * 16 + i * 3 + k);
    put64(e + 32, start);
    // The ending LBA is inclusive.
    put64(e + 40, start + count - 1);
  }
  // The array takes 32 sectors of 512 bytes or 4 of 4096 bytes. First usable LBA is then 2 + 32 =
  // 34, and last usable is last - 32 - 1.
  const std::uint64_t entrySectors = (entries.size() + ss - 1) / ss;
  std::vector<std::uint8_t> header(ss, 0);
  std::memcpy(header.data(), "EFI PART", 8);
  put32(header.data() + 8, 0x00010000);
  put32(header.data() + 12, 92);
  put64(header.data() + 24, 1);
  put64(header.data() + 32, last);
  put64(header.data() + 40, 2 + entrySectors);
  put64(header.data() + 48, last - entrySectors - 1);
  for (int k = 0; k < 16; ++k) header[56 + k] = static_cast<std::uint8_t>(0xA0 + n + k);
  put64(header.data() + 72, 2);
  put32(header.data() + 80, 128);
  put32(header.data() + 84, 128);
  // The entry array's CRC is stored before the header CRC because it lies within the 92 bytes the
  // header CRC covers.
  put32(header.data() + 88, crc32(entries.data(), entries.size()));
  // Computed while the header's own CRC field at byte 16 is still zero, as the GPT header checksum
  // requires.
  put32(header.data() + 16, crc32(header.data(), 92));
  // Padding the array to whole sectors comes after its CRC, which covers only the 16384 entry
  // bytes.
  entries.resize(entrySectors * ss, 0);
  disk.write(1, header);
  disk.write(2, entries);
  return 0;
}

int list(const Args& a) {
  // Accepts no words at all.
  Options(a, {}).positional(0, 0, "disk list");
  for (const auto& d : platform::host::listDisks(root())) {
    auto f = HostFile::open(d.path, false);
    // A disk whose file cannot be opened is listed with size 0.
    std::uint64_t size = f ? f->size().value() : 0;
    std::cout << d.number << " " << d.path.string() << " size=" << size
              << " sector=" << d.sectorSize
              << " media=" << (d.media == platform::Media::Fixed ? "fixed"
                               : d.media == platform::Media::Removable ? "removable"
                                                                        : "unknown")
              << " ready=" << (d.ready ? "yes" : "no") << "\n";
  }
  return 0;
}

// Dispatches on the first word and passes the remaining words on.
int disk(const Args& args) {
  if (args.empty()) throw UsageError("missing command: disk add|mbr|gpt|list ...");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return add(rest);
  if (args[0] == "mbr") return mbr(rest);
  if (args[0] == "gpt") return gpt(rest);
  if (args[0] == "list") return list(rest);
  throw UsageError("unknown disk command " + args[0]);
}

// Registers the disk group, with its usage text and handler, while static objects are initialized.
const Registration reg(
    "disk",
    "disk add <n> [--size 64M] [--sector 512|4096] [--removable] [--not-ready] [--device /dev/x] [--force]\n"
    "      (an existing disk <n> is replaced only with --force)\n"
    "  disk mbr <n> <type>:<startLBA>:<sectors>... [--extended <type>:<startLBA>:<sectors>...] "
    "[--signature N]\n"
    "  disk gpt <n> [<startLBA>:<sectors>...]\n"
    "  disk list",
    disk);

// Run by kmachine init: creates the directories under the machine root that later commands expect.
const InitStep dirs([](const fs::path& r, const Args&) {
  fs::create_directories(r / "disks");
  fs::create_directories(r / "volumes.d");
  fs::create_directories(r / "locks");
});

}  // namespace
}  // namespace kmachine
