/*
 * Runs a pipeline's stage threads: launch creates each thread (it waits at the latch) and keeps
 * its failed check, run opens the latch and joins, and stop aborts every channel before opening
 * the latch and joining, so no stage is left blocked.
 */
#include "engine/pipeline.h"

Pipeline::~Pipeline() {
  if (!joined_) stop();
}

BlockChannel& Pipeline::addChannel() {
  channels_.push_back(std::make_unique<BlockChannel>(channelCapacity));
  return *channels_.back();
}

void Pipeline::launch(std::function<void()> body, std::function<bool()> failed) {
  try {
    threads_.create_thread(std::move(body));
  } catch (...) {
    stop();
    throw;
  }
  // Cleared only once a thread exists, so the destructor calls stop only when something may still
  // run.
  joined_ = false;
  failedFlags_.push_back(std::move(failed));
}

void Pipeline::run() {
  start_.release();
  threads_.join_all();
  joined_ = true;
}

bool Pipeline::anyFailed() const {
  for (const auto& failed : failedFlags_)
    if (failed()) return true;
  return false;
}

void Pipeline::stop() noexcept {
  for (auto& channel : channels_) channel->abort(true);
  start_.release();
  try {
    threads_.join_all();
  } catch (...) {
  }
  joined_ = true;
}
