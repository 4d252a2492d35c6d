/*
 * Simulates the change-tracking driver in memory for tests. open hands out at most one Handle at a
 * time, and the Handle passes each driver request to a private device method. Each of those
 * methods first goes through begin, which logs the request, runs any hook and applies scripted
 * failures. Pushed records wait in a queue until a fetch takes them, within the per-fetch caps.
 * One mutex guards all state, and one condition variable wakes fetches on push or cancel.
 */
#include "platform/fake/fake_change_device.h"

#include <algorithm>

namespace platform::fake {

class FakeChangeDevice::Handle : public DriverHandle {
 public:
  explicit Handle(FakeChangeDevice& device) : device_(device) {}
  // Clearing the flag lets open succeed again once this handle is gone; the handle holds only a
  // reference, so the device must outlive it.
  ~Handle() override {
    std::lock_guard<std::mutex> lock(device_.mutex_);
    device_.open_ = false;
  }
  void cancelWait() override {
    std::lock_guard<std::mutex> lock(device_.mutex_);
    // The flag stays set until the next fetch clears it, so a cancel that comes before a fetch
    // makes that fetch's wait end at once.
    device_.cancelled_ = true;
    device_.pushed_.notify_all();
  }

 protected:
  Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords) override {
    return device_.fetch(maxRecords);
  }
  Result<std::uint32_t> pendingCount() override { return device_.pendingCount(); }
  Status enable(std::uint32_t value) override { return device_.enable(value); }
  Result<std::uint32_t> state() override { return device_.answerState(); }
  Result<std::string> volumeNames(std::uint32_t volumeId) override {
    return device_.volumeNames(volumeId);
  }

 private:
  FakeChangeDevice& device_;
};

Result<std::unique_ptr<ControlHandle>> FakeChangeDevice::open(const std::string& name) {
  using R = Result<std::unique_ptr<ControlHandle>>;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checks run in this order, so a wrong name reports FileNotFound even while an open error is
  // scripted or a handle is open.
  if (name != kv::deviceName) return R::failure(err::FileNotFound);
  if (openError_) return R::failure(openError_);
  if (open_) return R::failure(err::SharingViolation);
  open_ = true;
  return R(std::make_unique<Handle>(*this));
}

void FakeChangeDevice::push(const std::vector<ChangeRecord>& records) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), records.begin(), records.end());
  }
  pushed_.notify_all();
}

std::size_t FakeChangeDevice::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void FakeChangeDevice::setState(std::uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

std::uint32_t FakeChangeDevice::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void FakeChangeDevice::setNames(std::uint32_t volumeId, const std::string& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[volumeId] = names;
}

void FakeChangeDevice::scriptDeliveries(const std::vector<std::uint32_t>& caps) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliveries_.assign(caps.begin(), caps.end());
}

void FakeChangeDevice::setCountSurplus(std::uint32_t surplus) {
  std::lock_guard<std::mutex> lock(mutex_);
  surplus_ = surplus;
}

// Replaces any earlier entry for the op; begin counts it down and erases it at zero, so a count of
// 1 or less fails exactly one request.
void FakeChangeDevice::fail(Op op, Code code, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[op] = {code, times};
}

void FakeChangeDevice::setOpenError(Code code) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = code;
}

void FakeChangeDevice::onRequest(Op op, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_[op] = std::move(hook);
}

void FakeChangeDevice::setEmptyWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  emptyWait_ = wait;
}

std::vector<FakeChangeDevice::Request> FakeChangeDevice::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeChangeDevice::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

Code FakeChangeDevice::begin(Op op, std::uint32_t value) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({op, value});
    // The hook is copied under the lock and run without it, so a hook may call push, fail or other
    // locking members; the request is logged first, so failed requests also appear in requests().
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return 0;
  const Code code = it->second.first;
  if (--it->second.second <= 0) failures_.erase(it);
  return code;
}

Result<std::vector<ChangeRecord>> FakeChangeDevice::fetch(std::uint32_t maxRecords) {
  if (Code c = begin(Op::Fetch, maxRecords)) return Result<std::vector<ChangeRecord>>::failure(c);
  std::unique_lock<std::mutex> lock(mutex_);
  // A zero-record fetch never waits; the wait ends on a push, a cancel or after emptyWait_, and
  // may still find the queue empty, giving an empty vector.
  if (queue_.empty() && maxRecords > 0)
    pushed_.wait_for(lock, emptyWait_, [&] { return !queue_.empty() || cancelled_; });
  cancelled_ = false;
  std::size_t n = std::min<std::size_t>(maxRecords, queue_.size());
  // A cap is used only by a fetch that delivers something: with 5 queued, maxRecords 10 and caps
  // {2}, this fetch returns 2 and leaves 3 queued, while an empty fetch leaves the cap for the
  // next one.
  if (!deliveries_.empty() && n > 0) {
    n = std::min<std::size_t>(n, deliveries_.front());
    deliveries_.pop_front();
  }
  std::vector<ChangeRecord> out(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

Result<std::uint32_t> FakeChangeDevice::pendingCount() {
  if (Code c = begin(Op::Count, 0)) return Result<std::uint32_t>::failure(c);
  std::lock_guard<std::mutex> lock(mutex_);
  // The count can exceed what fetch delivers: 3 queued with surplus 2 answers 5.
  return static_cast<std::uint32_t>(queue_.size()) + surplus_;
}

Status FakeChangeDevice::enable(std::uint32_t value) {
  if (Code c = begin(Op::Enable, value)) return Status::failure(c);
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = value;
  return Status::success();
}

Result<std::uint32_t> FakeChangeDevice::answerState() {
  if (Code c = begin(Op::State, 0)) return Result<std::uint32_t>::failure(c);
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

Result<std::string> FakeChangeDevice::volumeNames(std::uint32_t volumeId) {
  if (Code c = begin(Op::Names, volumeId)) return Result<std::string>::failure(c);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(volumeId);
  // Volumes never given names by setNames fail with FileNotFound.
  if (it == names_.end()) return Result<std::string>::failure(err::FileNotFound);
  return it->second;
}

}  // namespace platform::fake
