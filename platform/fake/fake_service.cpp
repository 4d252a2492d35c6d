/*
 * Runs a service entry through dispatch with a control source fed by a test queue, and records
 * each status sent back; one mutex and condition variable serve controls, disconnects and report
 * counting. The manager gives ServiceDatabase lambdas that read a State shared with setRunning and
 * failConnect.
 */
#include "platform/fake/fake_service.h"

namespace platform {

bool FakeServiceHost::runDispatcher(const std::string& name, Entry entry) {
  if (!underController) {
    setLastError(err::NotUnderServiceController);
    return false;
  }
  setServiceName(name);
  // The service name is the first argument, followed by startArgs.
  std::vector<std::string> args{name};
  args.insert(args.end(), startArgs.begin(), startArgs.end());
  return dispatch(entry, args, [this]() -> std::optional<std::uint32_t> {
    std::unique_lock<std::mutex> lock(mutex_);
    // Polls every 10 ms, releasing the lock to ask finished(), so the source returns nullopt once
    // finished() is true even without a control or disconnect.
    while (controls_.empty() && !disconnected_) {
      lock.unlock();
      if (finished()) return std::nullopt;
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    // After a disconnect, controls already queued are still delivered one per call before nullopt.
    if (controls_.empty()) return std::nullopt;
    const std::uint32_t c = controls_.front();
    controls_.pop_front();
    return c;
  });
}

void FakeServiceHost::control(std::uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  controls_.push_back(code);
  changed_.notify_all();
}

void FakeServiceHost::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnected_ = true;
  changed_.notify_all();
}

std::vector<ServiceStatus> FakeServiceHost::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

bool FakeServiceHost::waitForReports(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts attempts, so a failed report also satisfies the wait.
  return changed_.wait_for(lock, timeout, [&] { return attempts_ >= count; });
}

void FakeServiceHost::failReport(unsigned n, Code code) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[n] = code;
}

Status FakeServiceHost::send(const ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the fault lookup, so failReport(n) numbers every attempt from 1: with
  // failReport(2, c), three sends leave two reports and attempts at 3.
  ++attempts_;
  changed_.notify_all();
  auto fault = faults_.find(attempts_);
  if (fault != faults_.end()) return Status::failure(fault->second);
  reports_.push_back(status);
  return Status::success();
}

FakeServiceManager::FakeServiceManager(std::shared_ptr<FakeRegistry> registry)
    : FakeServiceManager(std::move(registry), std::make_shared<State>()) {}

FakeServiceManager::FakeServiceManager(std::shared_ptr<FakeRegistry> registry, std::shared_ptr<State> state)
    : ServiceDatabase(
          registry->store(),
          [state](const std::string& name) {
            std::lock_guard<std::mutex> lock(state->mutex);
            return state->running.count(foldCase(name)) > 0;
          },
          [state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            return state->connectFault;
          }),
      registry_(std::move(registry)),
      state_(std::move(state)) {}

void FakeServiceManager::setRunning(const std::string& name, bool running) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (running)
      state_->running.insert(foldCase(name));
    else
      state_->running.erase(foldCase(name));
  }
  // Marking a service stopped runs finishPendingRemoval on the registry store, after the state
  // lock is released.
  if (!running) finishPendingRemoval(*registry_->store(), name);
}

void FakeServiceManager::failConnect(Code code) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->connectFault = code;
}

}  // namespace platform
