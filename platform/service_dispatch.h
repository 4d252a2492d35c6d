// The dispatcher logic shared by the service hosts: the entry runs on its
// own thread; controls are delivered one by one on the dispatching thread,
// each only after the previous handler returned.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/service.h"

namespace platform {

class DispatchingHost : public ServiceHost {
 public:
  ~DispatchingHost() override;
  bool registerHandler(const std::string& name, Handler handler) override;
  Status report(const ServiceStatus& status) override;

 protected:
  // Runs `entry` with `args` and delivers the controls that `nextControl`
  // returns; none means the controller is gone, which counts as a shutdown.
  // `nextControl` should give up (none) once finished() holds.
  // Returns once STOPPED was reported (or the entry ended without a handler).
  bool dispatch(const Entry& entry, std::vector<std::string> args,
                const std::function<std::optional<std::uint32_t>()>& nextControl);
  // Delivers a status to the controller.
  virtual Status send(const ServiceStatus& status) = 0;
  // The name the host runs, "" before dispatching.
  std::string serviceName() const;
  void setServiceName(const std::string& name);
  // True once STOPPED was reported or the entry ended with no handler.
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  Handler handler_;
  bool stopped_ = false, entryDone_ = false;
  std::thread entryThread_;
};

}  // namespace platform
