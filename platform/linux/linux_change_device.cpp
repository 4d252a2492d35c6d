#include "platform/linux/linux_change_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/linux/kv_device_dir.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Once a record wakes it, how long it lets a burst of writes gather, so that
// they arrive as few widened records rather than one fetch each.
constexpr std::chrono::milliseconds gatherWait{5};

template <class T, class F>
Result<T> guarded(F&& op) {
  try {
    return op();
  } catch (const std::system_error& e) {
    return Result<T>::failure(e.code().value() ? fromErrno(e.code().value()) : err::IoDevice);
  } catch (const std::exception&) {
    return Result<T>::failure(err::IoDevice);
  }
}

class Handle : public DriverHandle {
 public:
  Handle(KvDeviceDir dir, int lockFd, std::chrono::milliseconds emptyFetchWait)
      : dir_(std::move(dir)), lockFd_(lockFd), emptyFetchWait_(emptyFetchWait) {}
  ~Handle() override { ::close(lockFd_); }

  void cancelWait() override {
    cancelled_ = true;
    try {
      dir_.nudge();
    } catch (const std::exception&) {
      // No journal: no fetch can be waiting on it.
    }
  }

 protected:
  // An empty queue is waited on until a record arrives, at most
  // emptyFetchWait_; a queue that cannot fill the buffer is given gatherWait
  // to grow first, so that a stream of writes is fetched a batch at a time.
  // A cancelled fetch takes what is queued without waiting.
  Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + emptyFetchWait_;
    bool cancelled = false;
    auto waiting = guarded<std::uint64_t>([&] {
      for (;;) {
        const std::uint32_t seen = dir_.arrivals();
        const std::uint64_t n = dir_.queued();
        const auto left = deadline - Clock::now();
        cancelled = cancelled_.exchange(false);
        if (n > 0 || maxRecords == 0 || cancelled || left <= Clock::duration::zero() ||
            !dir_.waitForArrival(seen, left))
          return n;
      }
    });
    if (waiting && *waiting > 0 && *waiting < maxRecords && !cancelled &&
        !cancelled_.exchange(false))
      std::this_thread::sleep_for(gatherWait);
    return guarded<std::vector<ChangeRecord>>([&] { return dir_.fetch(maxRecords); });
  }
  Result<std::uint32_t> pendingCount() override {
    return guarded<std::uint32_t>([&] { return dir_.pendingCount(); });
  }
  Status enable(std::uint32_t value) override {
    return guarded<bool>([&]() -> Result<bool> {
             dir_.setState(value);
             return true;
           })
        .status();
  }
  Result<std::uint32_t> state() override {
    return guarded<std::uint32_t>([&]() -> Result<std::uint32_t> { return dir_.state(); });
  }
  Result<std::string> volumeNames(std::uint32_t volumeId) override {
    return guarded<std::string>([&] { return dir_.volumeNames(volumeId); });
  }

 private:
  KvDeviceDir dir_;
  int lockFd_;
  std::chrono::milliseconds emptyFetchWait_;
  std::atomic<bool> cancelled_{false};
};
}  // namespace

Result<std::unique_ptr<ControlHandle>> LinuxChangeDevice::open(const std::string& name) {
  using R = Result<std::unique_ptr<ControlHandle>>;
  KvDeviceDir dir(KvDeviceDir::in(root_));
  if (name != kv::deviceName || !dir.exists()) return R::failure(err::FileNotFound);
  const int fd = ::open((dir.path() / "open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return R::failure(fromErrno(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return R::failure(e == EWOULDBLOCK ? err::SharingViolation : fromErrno(e));
  }
  return R(std::make_unique<Handle>(std::move(dir), fd, emptyFetchWait_));
}

std::string LinuxChangeDevice::openFailureCause(Code error) const {
  const std::string root = root_.string();
  if (error == err::SharingViolation)
    return "Another agent holds the change-tracking device of the machine root " + root + ".";
  if (error != err::FileNotFound) return {};
  std::error_code ec;
  if (!std::filesystem::is_directory(root_, ec))
    return "Machine root " + root + " does not exist (" + machineRootOrigin() + ").";
  return "Machine root " + root + " has no change-tracking device: " + KvDeviceDir::in(root_).string() +
         " does not exist.";
}

}  // namespace platform
