/*
 * Implements events, and a thread that can be joined with a time limit, using standard mutexes and
 * condition variables. Events that share a WaitGroup keep their flags under its one mutex and
 * notify its one condition, which lets waitAny watch several flags under a single lock.
 * MonitorThread keeps its finished flag in a shared State that the thread's lambda also holds, so
 * a detached thread can still set the flag after the object is gone.
 */
#include "platform/sync.h"

#include <atomic>
#include <thread>

namespace platform {

Event::Event(bool manualReset) : Event(manualReset, std::make_shared<WaitGroup>()) {}

Event::Event(bool manualReset, std::shared_ptr<WaitGroup> group)
    : group_(std::move(group)), manualReset_(manualReset) {}

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(group_->mutex);
    signalled_ = true;
  }
  group_->changed.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(group_->mutex);
  signalled_ = false;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(group_->mutex);
  return signalled_;
}

Result<std::size_t> waitAny(const std::vector<Event*>& events,
                            std::optional<std::chrono::milliseconds> timeout) {
  if (events.empty()) return Result<std::size_t>::failure(err::InvalidParameter);
  WaitGroup& group = *events.front()->group_;
  for (const Event* e : events)
    if (e->group_.get() != &group) return Result<std::size_t>::failure(err::InvalidParameter);

  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> lock(group.mutex);
  for (;;) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      Event& e = *events[i];
      if (!e.signalled_) continue;
      // Only the returned event is consumed, and lower indexes win: with events 0 and 2 both set,
      // 0 is returned and 2 stays set.
      if (!e.manualReset_) e.signalled_ = false;
      return i;
    }
    if (!timeout) {
      group.changed.wait(lock);
    } else if (group.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return Result<std::size_t>::failure(err::WaitTimeout);
    }
  }
}

namespace {
std::atomic<std::uint32_t> nextThreadId{1};
}

MonitorThread::MonitorThread(std::function<void()> body) : id_(nextThreadId++) {
  auto state = state_;
  thread_ = std::make_unique<std::thread>([state, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // The body reports its own errors; nothing may leave a thread.
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->ended.notify_all();
  });
}

MonitorThread::~MonitorThread() {
  if (!thread_ || !thread_->joinable()) return;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    finished = state_->finished;
  }
  // A thread that is still running is detached, because destroying a joinable std::thread would
  // call std::terminate.
  if (finished)
    thread_->join();
  else
    thread_->detach();
}

bool MonitorThread::joinFor(std::chrono::milliseconds limit) {
  // A thread that an earlier call already joined counts as ended.
  if (!thread_->joinable()) return true;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->ended.wait_for(lock, limit, [&] { return state_->finished; })) return false;
  }
  thread_->join();
  return true;
}

}  // namespace platform
