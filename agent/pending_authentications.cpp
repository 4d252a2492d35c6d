#include "agent/pending_authentications.h"

void PendingAuthentications::Place::release() {
  if (!state) return;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    --state->held;
  }
  state->freed.notify_one();
  state.reset();
}

std::unique_ptr<PendingAuthentications::Place> PendingAuthentications::enter() {
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->freed.wait_until(lock, state->fullSince + grace, [&] { return state->held < capacity; }))
    return nullptr;
  if (++state->held == capacity) state->fullSince = std::chrono::steady_clock::now();
  return std::make_unique<Place>(state);
}

std::size_t PendingAuthentications::held() const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->held;
}
