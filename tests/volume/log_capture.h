// Collects the log lines written while it is alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "winutil/logger.h"

namespace testutil {

// Keeps its lines in a State shared with the Sink it installs as the logger's system logger. The
// Sink appends and the capture reads the same list under the same mutex, and the destructor
// removes the logger again.
class LogCapture {
 public:
  struct Line {
    unsigned level;
    std::string text;
  };

  LogCapture() {
    winutil::Logger::instance()->setSystemLogger(std::make_unique<Sink>(state_));
  }
  ~LogCapture() { winutil::Logger::instance()->setSystemLogger(nullptr); }

  // Returns a copy taken under the mutex, so callers can read it while other threads are still
  // logging.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  // Texts of one level, in the order they were logged.
  std::vector<std::string> at(unsigned level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };
  class Sink : public winutil::SystemLogger {
   public:
    explicit Sink(std::shared_ptr<State> state) : SystemLogger("test"), state_(std::move(state)) {}
    void log(unsigned level, const std::string& text) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->lines.push_back({level, text});
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testutil
