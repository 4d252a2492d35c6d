// kmachine kv: the stand-in change-tracking driver of the machine root: its
// state, its record queue, its volume names and its faults.
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/linux/kv_device_dir.h"
#include "platform/linux/machine_disks.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

namespace kmachine {
namespace {

// Opens the device directory under the current root; a root without a device is an error rather
// than getting a new device.
platform::KvDeviceDir device() {
  platform::KvDeviceDir dir(platform::KvDeviceDir::in(root()));
  if (!dir.exists()) throw std::runtime_error("no change-tracking device in " + root().string());
  return dir;
}

// Requires exactly n positional words and no options; the usage text is prefixed with "kv ".
void expect(const Args& a, std::size_t n, const char* usage) {
  Options(a, {}).positional(n, n, std::string("kv ") + usage);
}

// The volume device of "\\?\Volume{guid}[\]" or of a mount point "X:\".
std::string volumeDevice(const std::string& name) {
  std::string path = name;
  // A ':' as second character marks a mount point: "C:" and "C:\" both look up "C:\" and use the
  // volume mounted there.
  if (name.size() >= 2 && name[1] == ':') {
    auto v = platform::storage().volumeAt(name.back() == '\\' ? name : name + "\\");
    if (!v) throw std::runtime_error("no volume mounted at " + name);
    path = v.value();
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// A disk "\\.\PHYSICALDRIVEn" or a volume, opened for writing.
std::unique_ptr<platform::RawHandle> openForWrite(const std::string& name) {
  const auto access = platform::Access::ReadWrite;
  const auto share = platform::Share::ReadWrite;
  // Names that parseDiskName accepts open as a whole disk; every other name is treated as a
  // volume.
  if (platform::host::parseDiskName(name)) {
    auto disk = platform::storage().openDisk(name, access, share, {});
    if (!disk) throw std::runtime_error("cannot open " + name + ": error " + std::to_string(disk.error()));
    return std::move(*disk);
  }
  const std::string device = volumeDevice(name);
  auto volume = platform::storage().openVolume(device, access, share, {});
  if (!volume) throw std::runtime_error("cannot open " + device + ": error " + std::to_string(volume.error()));
  return std::move(*volume);
}

// Writes the bytes through the storage layer, which queues the driver's
// records (of every volume a disk write lands in) under the machine write lock.
int write(const Args& a) {
  expect(a, 3, "write <volume or disk> <offset> <file>");
  // The whole file is read into memory and written in one call at the given offset.
  std::ifstream in(a[2], std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + a[2]);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto handle = openForWrite(a[0]);
  if (!handle->seek(parseNumber(a[1])))
    throw std::runtime_error("cannot seek: error " + std::to_string(platform::lastError()));
  auto wrote = handle->write(bytes.data(), bytes.size());
  // A short write counts as a failure, just like an error result.
  if (!wrote || wrote.value() != bytes.size())
    throw std::runtime_error("write failed: error " + std::to_string(platform::lastError()));
  return 0;
}

int kv(const Args& args) {
  if (args.empty()) throw UsageError("missing command: kv enable|reload|record|write|pending|volumes|fault ...");
  const std::string cmd = args[0];
  const Args a(args.begin() + 1, args.end());
  if (cmd == "enable") {
    // enable and reload take no further words.
    expect(a, 0, "enable");
    device().setState(1);
  } else if (cmd == "reload") {
    expect(a, 0, "reload");
    device().reload();
  } else if (cmd == "record") {
    expect(a, 3, "record <id> <sector> <count>");
    const std::uint64_t id = parseNumber(a[0]);
    // The volume id must fit in 32 bits, while sector and count stay 64-bit; "kv record 3 2048 8"
    // appends one record for volume 3.
    if (id > UINT32_MAX) throw UsageError("volume id out of range: " + a[0]);
    device().append({{static_cast<std::uint32_t>(id), parseNumber(a[1]), parseNumber(a[2])}});
  } else if (cmd == "write") {
    return write(a);
  } else if (cmd == "pending") {
    expect(a, 0, "pending");
    std::cout << device().queued() << "\n";
  } else if (cmd == "volumes") {
    expect(a, 0, "volumes");
    std::cout << device().volumesText();
  } else if (cmd == "fault") {
    // Exactly "clear" clears the faults; any other words, including none, are handed to addFault.
    if (a.size() == 1 && a[0] == "clear")
      device().clearFaults();
    else
      device().addFault(a);
  } else {
    throw UsageError("unknown kv command " + cmd);
  }
  return 0;
}

const Registration reg(
    "kv",
    "kv enable | reload | pending | volumes\n"
    "  kv record <id> <sector> <count>     kv write <volume or \\\\.\\PHYSICALDRIVEn> <offset> <file>\n"
    "  kv fault fetch <code> [times] | count <code> [times] | short <n> [times] | surplus <n> | clear",
    kv);

// A loaded driver that is not tracking yet.
const InitStep init([](const std::filesystem::path& r, const Args&) {
  // Uses the root handed to the step, the one being initialized.
  platform::KvDeviceDir(platform::KvDeviceDir::in(r)).create();
});

}  // namespace
}  // namespace kmachine
