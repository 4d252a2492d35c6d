// A scripted service manager for unit tests: the host runs the entry as a
// controller would, takes controls from a queue and records every report;
// the database keeps its entries in a FakeRegistry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/fake/fake_registry.h"
#include "platform/service_database.h"
#include "platform/service_dispatch.h"

namespace platform {

class FakeServiceHost : public DispatchingHost {
 public:
  bool runDispatcher(const std::string& name, Entry entry) override;

  // Sends a control; runDispatcher delivers it once earlier ones are handled.
  void control(std::uint32_t code);
  // Ends the controller's side: the dispatcher delivers a shutdown and returns.
  void disconnect();
  // Every status reported so far.
  std::vector<ServiceStatus> reports() const;
  // Waits until at least `count` statuses were reported (or a report failed).
  bool waitForReports(std::size_t count, std::chrono::milliseconds timeout) const;
  // The n-th report (from 1) fails with `code`.
  void failReport(unsigned n, Code code);

  bool underController = true;
  std::vector<std::string> startArgs;  // after the name

 protected:
  Status send(const ServiceStatus& status) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::uint32_t> controls_;
  bool disconnected_ = false;
  std::vector<ServiceStatus> reports_;
  unsigned attempts_ = 0;
  std::map<unsigned, Code> faults_;
};

class FakeServiceManager : public ServiceDatabase {
 public:
  explicit FakeServiceManager(std::shared_ptr<FakeRegistry> registry);
  // Marks a service as running (its removal then waits for the stop).
  void setRunning(const std::string& name, bool running);
  // connect() fails with `code` while non-zero.
  void failConnect(Code code);

 private:
  struct State {
    std::mutex mutex;
    std::set<std::string> running;
    Code connectFault = 0;
  };
  FakeServiceManager(std::shared_ptr<FakeRegistry> registry, std::shared_ptr<State> state);
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
