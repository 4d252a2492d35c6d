// The record store of the stand-in change-tracking driver: one file,
// <device dir>/journal, shared by every process of the machine. Its first
// page is a header that each process maps: the state, the queue's bounds,
// the last record (kept there while writes widen it), the lock (a robust
// process-shared mutex) and the wake-up word. The queued 24-byte records
// follow it in the driver's layout, appended at the end and fetched from the
// front. So recording a write takes no system call while it widens the last
// record, and one when it starts a new record.
// File errors are thrown as std::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/change_device.h"

namespace platform {

class KvJournal {
 public:
  // The journal of the device directory `dir`, shared within the process;
  // null when the directory does not exist. A directory without a journal,
  // or with one of another layout, gets a new one: state 0, no records.
  // With `check` (one system call), a journal whose file was replaced or
  // removed from outside since it was mapped is dropped by every process
  // that holds it, and the file now on disk is opened instead.
  static std::shared_ptr<KvJournal> of(const std::filesystem::path& dir, bool check = false);
  // Writes a new journal (state 0, no records, no volumes, no faults) over
  // the old one; processes still holding the old one drop it.
  static void create(const std::filesystem::path& dir);

  ~KvJournal();
  KvJournal(const KvJournal&) = delete;
  KvJournal& operator=(const KvJournal&) = delete;

  // Held for every operation below, across threads and processes.
  class Lock {
   public:
    explicit Lock(KvJournal& j);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    KvJournal& j_;
  };

  // Set, under the lock, when another journal replaced this one.
  bool retired() const;

  // Under the lock; the state may also be read without it.
  std::uint32_t state() const;
  void setState(std::uint32_t state);
  // State 0 and no records.
  void reset();
  std::uint64_t queued() const;
  // Appends a record; merged into the last one instead when `mayMerge`, it
  // is of the same volume, not fetched, not counted yet and overlaps or
  // touches it.
  void record(const ChangeRecord& r, bool mayMerge);
  // Up to `n` records from the front, removed.
  std::vector<ChangeRecord> take(std::uint64_t n);
  // No record queued now is merged into later: what a count saw stays.
  void seal();
  std::uint32_t faultCount() const;
  void setFaultCount(std::uint32_t n);
  // The volumes file parsed as of the last line added through addVolume.
  const std::vector<std::pair<std::uint32_t, std::string>>& volumes();
  // The id of a volume with the driver name `name`, 0 when there is none.
  std::uint32_t idOf(const std::string& name);
  // Appends the line "<id> <names>".
  void addVolume(std::uint32_t id, const std::string& names);

  // Without the lock: a number that changes with every record appended, and
  // a wait of at most `limit` until it is no longer `seen` (true when it
  // changed).
  std::uint32_t arrivals() const;
  bool waitForArrival(std::uint32_t seen, std::chrono::nanoseconds limit);
  // Changes that number and wakes every waiter, as a record would.
  void nudge();

 private:
  struct Bounds;
  struct Header;
  KvJournal(std::filesystem::path dir, int fd, Header* header, std::uint64_t device, std::uint64_t inode);
  static std::shared_ptr<KvJournal> open(const std::filesystem::path& dir);
  static std::filesystem::path writeFresh(const std::filesystem::path& dir);
  // Whether the file on disk is no longer the one mapped (the directory
  // still being there).
  bool replaced() const;
  void retire();
  // Whether the last* fields describe the record that ends at the tail.
  bool lastQueued() const;
  // The last record into the file, when only the header holds it.
  void flushLast();
  // New bounds, installed so that a death at any point leaves the old ones
  // or the new ones once repaired.
  void commit(const Bounds& b);
  void apply(const Bounds& b);
  // Under the lock a dead process held: finishes its change of the bounds
  // and queues the record it had fully described.
  void repair();
  void write(const std::uint8_t* data, std::size_t n, std::uint64_t at);
  void read(std::uint8_t* data, std::size_t n, std::uint64_t at);
  void parseVolumes();

  std::filesystem::path dir_;
  int fd_;
  Header* h_;
  std::uint64_t device_, inode_;
  std::uint32_t volumesSeen_ = UINT32_MAX;
  std::vector<std::pair<std::uint32_t, std::string>> volumes_;
  std::map<std::string, std::uint32_t> ids_;
};

}  // namespace platform
