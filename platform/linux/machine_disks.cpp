/*
 * Finds the machine root's drives: numbered images under disks, each optionally overridden by a
 * conf that names a block device, media, readiness or sector size. listDisks gathers drive numbers
 * from both image and conf file names, removes duplicates, then resolves each through findDisk,
 * which drops any number whose image or device path does not exist. parseDiskName turns a
 * physical-drive device name into a drive number.
 */
#include "platform/linux/machine_disks.h"

#include <algorithm>
#include <cctype>

#include "platform/linux/conf_file.h"

namespace platform::host {

namespace fs = std::filesystem;

fs::path diskImage(const fs::path& root, std::uint32_t n) {
  return root / "disks" / (std::to_string(n) + ".img");
}
fs::path diskConf(const fs::path& root, std::uint32_t n) {
  return root / "disks" / (std::to_string(n) + ".conf");
}

ByteReader MachineDisk::reader(const HostFile& file) {
  // The lambda holds the file by reference, so the file must outlive the reader; a short read
  // counts as a failure.
  return [&file](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    auto r = file.readAt(offset, out, count);
    return r.ok() && r.value() == count;
  };
}

std::optional<MachineDisk> findDisk(const fs::path& root, std::uint32_t n) {
  auto conf = readConf(diskConf(root, n));
  MachineDisk d;
  d.number = n;
  // A device entry replaces the image, and the existence check below then applies to the device
  // path.
  d.path = conf.count("device") ? fs::path(conf["device"]) : diskImage(root, n);
  std::error_code ec;
  if (!fs::exists(d.path, ec)) return std::nullopt;
  if (conf["media"] == "removable") d.media = Media::Removable;
  else if (conf["media"] == "unknown") d.media = Media::Unknown;
  // Any value but "no" counts as ready, including a missing key.
  d.ready = conf["ready"] != "no";
  // Only an exact "4096" changes the default of 512; a block device with no value is asked for its
  // own size, and a zero answer keeps 512.
  if (conf["sectorsize"] == "4096") {
    d.sectorSize = 4096;
  } else if (conf["sectorsize"].empty() && conf.count("device")) {
    // A block device answers for itself.
    if (auto f = HostFile::open(d.path, false); f.ok() && f->logicalSectorSize())
      d.sectorSize = f->logicalSectorSize();
  }
  return d;
}

std::vector<MachineDisk> listDisks(const fs::path& root) {
  std::vector<std::uint32_t> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "disks", ec)) {
    std::string stem = entry.path().stem().string();
    std::string ext = entry.path().extension().string();
    // At most nine digits keeps stoul within uint32: 999999999 is below 4294967295.
    if ((ext != ".img" && ext != ".conf") || stem.empty() ||
        !std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        stem.size() > 9)
      continue;
    numbers.push_back(static_cast<std::uint32_t>(std::stoul(stem)));
  }
  // "3.img" and "3.conf" both yield 3, so duplicates are dropped before lookup.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<MachineDisk> out;
  for (auto n : numbers)
    if (auto d = findDisk(root, n)) out.push_back(*d);
  return out;
}

std::optional<std::uint32_t> parseDiskName(const std::string& name) {
  static const std::string prefix = "\\\\.\\physicaldrive";
  // The prefix must be followed by one to nine digits, as with the file names:
  // "\\.\PhysicalDrive12" gives 12.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 9) return std::nullopt;
  // The prefix is stored in lower case, so each name character is lowered before comparing.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return std::nullopt;
  std::string digits = name.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(digits));
}

}  // namespace platform::host
