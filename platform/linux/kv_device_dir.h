// The stand-in change-tracking driver: a directory shared by the agent and
// kmachine, <root>/devices/KvControlDevice/, holding
//   journal    the state and the queued records (kv_journal.h)
//   volumes    lines "<id> <name>;<name>", names as "\??\Volume{guid}"
//   faults     lines "<kind> <value> <times>": fetch <code>, count <code>,
//              short <max records>, surplus <extra count> (times ignored)
//   open.lock  held exclusively by the one open handle
// File errors are thrown as std::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_device.h"
#include "platform/linux/kv_journal.h"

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
  // the volume gets the next free id on its first write. A write that
  // continues or overlaps the last queued record of its volume widens that
  // record. Nothing happens when there is no device.
  void recordWrite(const std::string& driverName, std::uint64_t firstSector,
                   std::uint64_t sectorCount) const;
  std::uint64_t queued() const;
  // A number that changes with every record queued, and a wait of at most
  // `limit` for it to change from `seen`; true when it did.
  std::uint32_t arrivals() const;
  bool waitForArrival(std::uint32_t seen, std::chrono::nanoseconds limit) const;
  // Ends every such wait at once.
  void nudge() const;

  // The driver's answers, faults applied. The records a count saw are not
  // widened afterwards, so a drain fetches exactly what it counted.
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
  // The journal now on disk; throws ENOENT when there is no device.
  std::shared_ptr<KvJournal> journal() const;
  std::vector<Fault> readFaults(const KvJournal& j) const;
  void writeFaults(KvJournal& j, const std::vector<Fault>& faults) const;
  // Takes one use of the first fault of `kind`; true when there was one.
  bool consumeFault(std::vector<Fault>& faults, const std::string& kind,
                    std::uint64_t& value) const;
  std::uint32_t assignId(KvJournal& j, const std::string& driverName) const;

  std::filesystem::path dir_;
};

}  // namespace platform
