// One backup or restore pipeline: its channels and stages, the thread group
// that runs the stages, and the latch that releases them together. The
// pipeline owns everything it built, and never lets a stage object die while
// its thread may still run: whatever is still running when the pipeline ends
// (or when a stage thread cannot be created) is aborted, released and joined.
#pragma once

#include "qon/channel.h"
#include "qon/latch.h"

#include <boost/thread/thread.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class Block;

using BlockPtr = std::shared_ptr<Block>;
using BlockChannel = qon::Channel<BlockPtr>;

class Pipeline {
 public:
  static constexpr std::uint64_t channelCapacity = 2048;

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  qon::Latch& latch() { return start_; }

  BlockChannel& addChannel();

  // Builds a stage owned by the pipeline; it does not run until start().
  template <class S, class... Args>
  S& make(Args&&... args) {
    auto stage = std::make_shared<S>(std::forward<Args>(args)...);
    stages_.push_back(stage);
    return *stage;
  }

  // Starts the stage's thread; it waits at the latch. When the thread cannot
  // be created, the stages already started are ended first.
  template <class S>
  void start(S& stage) {
    launch([&stage] { stage(); }, [&stage] { return stage.failed(); });
  }

  // Releases the latch and joins every started stage.
  void run();

  // After run(): whether any started stage reports failure.
  bool anyFailed() const;

 private:
  void launch(std::function<void()> body, std::function<bool()> failed);
  // Aborts every channel, opens the latch and joins what was started.
  void stop() noexcept;

  // Declared in the order they may be destroyed in reverse.
  std::vector<std::unique_ptr<BlockChannel>> channels_;
  std::vector<std::shared_ptr<void>> stages_;
  std::vector<std::function<bool()>> failedFlags_;
  qon::Latch start_;
  boost::thread_group threads_;
  bool joined_ = true;
};
