// The stand-in change-tracking driver: a directory shared by the agent and
// kmachine, <root>/devices/KvControlDevice/, holding
//   state      decimal u32; 0 = not tracking (after a load or a reload)
//   volumes    lines "<id> <name>;<name>", names as "\??\Volume{guid}"
//   queue      the queued records, 24 bytes each in the driver's layout
//   head       decimal byte offset of the first record not yet fetched
//   faults     lines "<kind> <value> <times>": fetch <code>, count <code>,
//              short <max records>, surplus <extra count> (times ignored)
//   open.lock  held exclusively by the one open handle
//   ops.lock   held for every operation below
// File errors are thrown as std::system_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_device.h"

namespace platform {

class KvDeviceDir {
 public:
  explicit KvDeviceDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // <root>/devices/KvControlDevice
  static std::filesystem::path in(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return dir_; }
  bool exists() const;
  // A loaded driver: state 0, no queue, no volumes, no faults.
  void create() const;

  std::uint32_t state() const;
  void setState(std::uint32_t state) const;
  // As after a driver reload: state 0 and an empty queue.
  void reload() const;

  void append(const std::vector<ChangeRecord>& records) const;
  // A write of the volume named `driverName`, when the driver is tracking:
  // the volume gets the next free id on its first write.
  void recordWrite(const std::string& driverName, std::uint64_t firstSector,
                   std::uint64_t sectorCount) const;
  std::uint64_t queued() const;

  // The driver's answers, faults applied.
  Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords) const;
  Result<std::uint32_t> pendingCount() const;
  Result<std::string> volumeNames(std::uint32_t volumeId) const;

  std::string volumesText() const;
  // "fetch <code> [times]", "count <code> [times]", "short <n> [times]",
  // "surplus <n>"; throws std::invalid_argument for anything else.
  void addFault(const std::vector<std::string>& words) const;
  void clearFaults() const;

 private:
  struct Fault {
    std::string kind;
    std::uint64_t value;
    std::uint64_t times;
  };
  std::vector<Fault> readFaults() const;
  void writeFaults(const std::vector<Fault>& faults) const;
  // Takes one use of the first fault of `kind`; true when there was one.
  bool consumeFault(std::vector<Fault>& faults, const std::string& kind,
                    std::uint64_t& value) const;
  std::uint64_t head() const;
  std::uint64_t queueBytes() const;
  std::uint32_t assignId(const std::string& driverName) const;

  std::filesystem::path dir_;
};

}  // namespace platform
