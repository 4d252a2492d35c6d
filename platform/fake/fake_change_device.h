// A scripted in-memory change-tracking driver for unit tests: a record queue,
// the state, volume names, scripted deliveries per fetch, counts larger than
// the queue, failing requests, hooks, and a log of every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/change_device.h"

namespace platform::fake {

class FakeChangeDevice : public ChangeDevice {
 public:
  enum class Op { Fetch, Count, Enable, State, Names };
  struct Request {
    Op op;
    std::uint32_t value;  // records asked, volume id, enable value; else 0
  };

  // FileNotFound unless the name is "\\.\KvControlDevice"; `openError` when
  // set; SharingViolation while a handle is open.
  Result<std::unique_ptr<ControlHandle>> open(const std::string& name) override;

  void push(const std::vector<ChangeRecord>& records);
  std::size_t queued() const;
  void setState(std::uint32_t state);
  std::uint32_t state() const;
  // "\??\Volume{a};\??\Volume{b}"
  void setNames(std::uint32_t volumeId, const std::string& names);

  // Each entry caps the delivery of one fetch, in order.
  void scriptDeliveries(const std::vector<std::uint32_t>& caps);
  // The count answers this many more than are queued.
  void setCountSurplus(std::uint32_t surplus);
  // The next `times` requests of `op` fail with `code`.
  void fail(Op op, Code code, int times = 1);
  void setOpenError(Code code);
  // Called at the start of each request of `op`, outside the device's lock.
  void onRequest(Op op, std::function<void()> hook);
  // How long a fetch from an empty queue waits for a record; a cancelled
  // wait ends at once.
  void setEmptyWait(std::chrono::milliseconds wait);

  std::vector<Request> requests() const;
  void clearRequests();

 private:
  class Handle;
  friend class Handle;

  Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords);
  Result<std::uint32_t> pendingCount();
  Status enable(std::uint32_t value);
  Result<std::uint32_t> answerState();
  Result<std::string> volumeNames(std::uint32_t volumeId);
  // Logs the request, runs its hook; a scripted failure's code or 0.
  Code begin(Op op, std::uint32_t value);

  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::deque<ChangeRecord> queue_;
  std::uint32_t state_ = 1;
  std::map<std::uint32_t, std::string> names_;
  std::deque<std::uint32_t> deliveries_;
  std::uint32_t surplus_ = 0;
  std::map<Op, std::pair<Code, int>> failures_;
  std::map<Op, std::function<void()>> hooks_;
  std::vector<Request> requests_;
  std::chrono::milliseconds emptyWait_{1};
  bool cancelled_ = false;  // a cancel not yet taken by a fetch
  Code openError_ = 0;
  bool open_ = false;
};

}  // namespace platform::fake
