// A desktop for unit tests: records every event; message boxes are
// acknowledged at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/event_desktop.h"

namespace platform {

class FakeDesktop : public EventDesktop {
 public:
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 protected:
  void show(const std::string& event, const View&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void acknowledge() override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace platform
