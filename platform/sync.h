// Events, waiting for any of several events, and a thread that can be waited
// for with a time limit. Plain C++, one implementation for every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform {

namespace err {
constexpr Code WaitTimeout = 258;
}

// The lock and condition shared by the events that are waited for together.
struct WaitGroup {
  std::mutex mutex;
  std::condition_variable changed;
};

class Event {
 public:
  // An event with a group of its own.
  explicit Event(bool manualReset);
  // An event of `group`; only events of one group can be waited for together.
  Event(bool manualReset, std::shared_ptr<WaitGroup> group);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Tests the event without waiting; an auto-reset event stays set.
  bool isSet() const;

 private:
  friend Result<std::size_t> waitAny(const std::vector<Event*>& events,
                                     std::optional<std::chrono::milliseconds> timeout);

  std::shared_ptr<WaitGroup> group_;
  bool manualReset_;
  bool signalled_ = false;  // guarded by group_->mutex
};

// Waits until one of `events` is set and returns the lowest index of those
// set; an auto-reset event so returned is cleared. No timeout: no limit.
// WaitTimeout (258) when the time runs out; InvalidParameter (87) for an empty
// list or events of different groups.
Result<std::size_t> waitAny(const std::vector<Event*>& events,
                            std::optional<std::chrono::milliseconds> timeout);

// A thread whose end can be waited for with a time limit.
class MonitorThread {
 public:
  explicit MonitorThread(std::function<void()> body);
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;
  // Joins a thread that has ended; one still running is left to run on.
  ~MonitorThread();

  // True once the thread has ended (it is then joined); false when it still
  // runs after `limit`, in which case it can be waited for again.
  bool joinFor(std::chrono::milliseconds limit);
  std::uint32_t id() const { return id_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint32_t id_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace platform
