// The record store of the stand-in change-tracking driver: one file,
// <device dir>/journal, shared by every process of the machine. Its first
// page is a header mapped by each process (state, the queue's bounds, the
// wake-up word); the queued 24-byte records follow it in the driver's layout,
// appended at the end and fetched from the front. Every operation runs under
// the journal's lock (a mutex within the process, flock across processes).
// File errors are thrown as std::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/change_device.h"

namespace platform {

class KvJournal {
 public:
  // The journal of the device directory `dir`, shared within the process;
  // null when the directory does not exist. A directory without a journal
  // gets one: state 0, no records.
  static std::shared_ptr<KvJournal> of(const std::filesystem::path& dir);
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
    std::lock_guard<std::mutex> thread_;
  };

  // Under the lock; the state may also be read without it.
  std::uint32_t state() const;
  void setState(std::uint32_t state);
  // State 0 and no records.
  void reset();
  std::uint64_t queued() const;
  // Appends a record; merged into the last one instead when it is of the
  // same volume, not fetched, not counted yet and overlaps or touches it.
  void record(const ChangeRecord& r, bool mayMerge);
  // Up to `n` records from the front, removed.
  std::vector<ChangeRecord> take(std::uint64_t n);
  // No record queued now is merged into later: what a count saw stays.
  void seal();
  std::uint32_t volumeCount() const;
  void setVolumeCount(std::uint32_t n);
  std::uint32_t faultCount() const;
  void setFaultCount(std::uint32_t n);

  // Without the lock: a number that changes with every record appended, and
  // a wait of at most `limit` until it is no longer `seen`; true when it
  // changed.
  std::uint32_t arrivals() const;
  bool waitForArrival(std::uint32_t seen, std::chrono::milliseconds limit);

  // The volumes file parsed as of `volumeCount`, kept by the process.
  std::vector<std::pair<std::uint32_t, std::string>>& volumes(const std::filesystem::path& file);

  bool retired() const;

 private:
  struct Header;
  KvJournal(int fd, Header* header);
  static std::shared_ptr<KvJournal> open(const std::filesystem::path& dir);
  void write(const std::uint8_t* data, std::size_t n, std::uint64_t at);
  void read(std::uint8_t* data, std::size_t n, std::uint64_t at);

  int fd_;
  Header* h_;
  std::mutex mutex_;
  std::uint32_t volumesSeen_ = UINT32_MAX;
  std::vector<std::pair<std::uint32_t, std::string>> volumes_;
};

}  // namespace platform
