/*
 * Runs a service entry on its own thread while the calling thread hands controls to the handler
 * that the entry registers. Both threads share the name, the handler and the stopped and
 * entry-ended flags under one mutex, and every change wakes the condition variable. report marks
 * the host stopped only after a STOPPED status was sent successfully.
 */
#include "platform/service_dispatch.h"

#include "platform/registry_tree.h"

namespace platform {

DispatchingHost::~DispatchingHost() {
  if (entryThread_.joinable()) entryThread_.join();
}

bool DispatchingHost::registerHandler(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Names are compared case-folded, and an empty name is always refused, so no handler can
  // register before a name is set.
  if (name_.empty() || foldCase(name) != foldCase(name_)) {
    setLastError(err::ServiceDoesNotExist);
    return false;
  }
  handler_ = std::move(handler);
  changed_.notify_all();
  return true;
}

Status DispatchingHost::report(const ServiceStatus& status) {
  Status s = send(status);
  if (s && status.state == ServiceState::Stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  return s;
}

std::string DispatchingHost::serviceName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void DispatchingHost::setServiceName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

bool DispatchingHost::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_ || (entryDone_ && !handler_);
}

bool DispatchingHost::dispatch(const Entry& entry, std::vector<std::string> args,
                               const std::function<std::optional<std::uint32_t>()>& nextControl) {
  entryThread_ = std::thread([this, entry, args = std::move(args)]() mutable {
    try {
      entry(std::move(args));
    } catch (...) {
      // The entry reports its own errors; nothing may leave a thread, and the
      // dispatcher must still learn that the entry has ended.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entryDone_ = true;
    changed_.notify_all();
  });
  {
    // Controls wait for the handler, as the manager sends none before it exists.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return handler_ || entryDone_; });
  }
  while (!finished()) {
    std::optional<std::uint32_t> control = nextControl();
    // Checked again because STOPPED may have been reported while nextControl blocked; the control
    // it returned is then dropped.
    if (finished()) break;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The handler is copied out so it runs without the mutex held, which lets it call report or
      // registerHandler, since both of those lock.
      handler = handler_;
    }
    if (handler) handler(control.value_or(control::Shutdown));
    if (!control) break;
  }
  entryThread_.join();
  return true;
}

}  // namespace platform
