#include "agent/pending_authentications.h"

#include <algorithm>

PendingAuthentications::PendingAuthentications() : PendingAuthentications(Limits{}) {}

void PendingAuthentications::Place::release() {
  if (!state) return;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    const auto holder = std::find_if(state->holders.begin(), state->holders.end(),
                                     [&](const Holder& h) { return h.id == id; });
    if (holder != state->holders.end()) {
      state->shareFullSince.erase(holder->source);
      state->holders.erase(holder);
    }
  }
  state->freed.notify_one();
  state.reset();
}

PendingAuthentications::Entry PendingAuthentications::enter(const std::string& source,
                                                            std::function<void()> giveWay) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    const auto now = clock();
    const bool shareFull = heldBy(source) >= limits.share;
    if (!shareFull && state->holders.size() < limits.capacity) {
      auto place = take(source, std::move(giveWay), now);
      if (state->holders.size() == limits.capacity) state->fullSince = now;
      return {std::move(place), Crowding::none};
    }
    const Crowding crowding = shareFull ? Crowding::sourceShare : Crowding::allPlaces;
    const auto rival = oldestRival(source, crowding);
    if (rival != state->holders.end() && now - rival->since >= limits.staleAfter) {
      rival->giveWay();
      if (rival->source != source) state->shareFullSince.erase(rival->source);
      state->holders.erase(rival);
      return {take(source, std::move(giveWay), now), crowding};
    }
    std::chrono::steady_clock::time_point filled = state->fullSince;
    if (shareFull) {
      const auto share = state->shareFullSince.find(source);
      filled = share == state->shareFullSince.end() ? decltype(filled){} : share->second;
    }
    const auto deadline = filled + limits.grace;
    if (now >= deadline) return {nullptr, crowding};
    auto wake = deadline;
    if (rival != state->holders.end()) wake = std::min(wake, rival->since + limits.staleAfter);
    state->freed.wait_for(lock, wake - now);
  }
}

std::size_t PendingAuthentications::held() const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->holders.size();
}

std::size_t PendingAuthentications::heldBy(const std::string& source) const {
  return static_cast<std::size_t>(std::count_if(state->holders.begin(), state->holders.end(),
                                                [&](const Holder& h) { return h.source == source; }));
}

std::list<PendingAuthentications::Holder>::iterator PendingAuthentications::oldestRival(const std::string& source,
                                                                                        Crowding crowding) const {
  return std::find_if(state->holders.begin(), state->holders.end(), [&](const Holder& h) {
    return crowding == Crowding::allPlaces || h.source == source;
  });
}

// Appends the newcomer's holder; its source's share counts as filled from the
// first time it is reached.
std::unique_ptr<PendingAuthentications::Place> PendingAuthentications::take(const std::string& source,
                                                                            std::function<void()> giveWay,
                                                                            std::chrono::steady_clock::time_point now) {
  const std::uint64_t id = state->nextId++;
  state->holders.push_back(Holder{id, source, now, std::move(giveWay)});
  if (heldBy(source) == limits.share) state->shareFullSince.emplace(source, now);
  return std::make_unique<Place>(state, id);
}
