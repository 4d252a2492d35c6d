#include "platform/linux/linux_change_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/linux/kv_device_dir.h"

namespace platform {

namespace {
// How long an empty fetch waits for a record.
constexpr std::chrono::milliseconds emptyFetchWait{50};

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
  Handle(KvDeviceDir dir, int lockFd)
      : dir_(std::move(dir)),
        lockFd_(lockFd),
        watchFd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (watchFd_ >= 0 &&
        ::inotify_add_watch(watchFd_, dir_.path().c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      ::close(watchFd_);
      watchFd_ = -1;
    }
  }
  ~Handle() override {
    if (watchFd_ >= 0) ::close(watchFd_);
    ::close(lockFd_);
  }

 protected:
  Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + emptyFetchWait;
    for (;;) {
      drainWatch();
      auto got = guarded<std::vector<ChangeRecord>>([&] { return dir_.fetch(maxRecords); });
      const auto left = deadline - Clock::now();
      if (!got || !got->empty() || maxRecords == 0 || left <= Clock::duration::zero()) return got;
      waitForChange(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                    std::chrono::milliseconds(1));
    }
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
  void drainWatch() {
    if (watchFd_ < 0) return;
    char buf[4096];
    while (::read(watchFd_, buf, sizeof buf) > 0) {
    }
  }
  // Waits until the queue file changes or the time runs out. The device's
  // other files (its locks among them, which every request opens for
  // writing) change all the time and must not end the wait.
  void waitForChange(std::chrono::milliseconds limit) {
    if (watchFd_ < 0) {
      std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
      return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd p{watchFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      if (queueChanged()) return;
    }
  }
  // Reads the pending watch events; true when one names the queue file.
  bool queueChanged() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    ssize_t n;
    while ((n = ::read(watchFd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::strcmp(e->name, "queue") == 0) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return changed;
  }

  KvDeviceDir dir_;
  int lockFd_;
  int watchFd_;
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
  return R(std::make_unique<Handle>(std::move(dir), fd));
}

}  // namespace platform
