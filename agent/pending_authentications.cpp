/*
 * Keeps the connections still waiting for their server's key proof in two pools, each with a
 * limit, and picks which one gives way when a pool is full. All shared data sits in one State
 * behind one mutex. The registry and every Place reach that State through a shared_ptr, so a Place
 * may outlive the registry object. enter() picks the pool from provenAt, makes one holder give way
 * when the pool is full, then adds a Holder. Later its Place proves its source or releases. Each
 * Holder is erased either by its Place or by enter() when it gives way.
 */
#include "agent/pending_authentications.h"

#include <algorithm>
#include <map>

namespace {

template <class Holders>
auto holderOf(Holders& holders, std::uint64_t id) {
  // A linear search is enough here: ids are unique because nextId only grows.
  return std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.id == id; });
}

}  // namespace

void PendingAuthentications::Place::release() {
  // The state is reset below, so a second release(), such as the destructor's, does nothing.
  if (!state) return;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    const auto holder = holderOf(state->holders, id);
    // The holder is missing when enter() already erased it for a newcomer. Its thread gives its
    // place back now, so the ending count that was raised then is lowered.
    if (holder == state->holders.end()) {
      lost = true;
      --state->endingIn[provenPool];
    } else {
      state->erase(holder);
    }
  }
  state.reset();
}

void PendingAuthentications::Place::proven() {
  if (state) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    // The source is proven even if the place has already given way; release() then takes the lock
    // again.
    state->prove(source);
  }
  release();
}

bool PendingAuthentications::State::proven(const std::string& source,
                                           std::chrono::steady_clock::time_point now) const {
  const auto at = provenAt.find(source);
  // Example: proven at t with provenFor 3600 s: still proven at t+3599 s, no longer at t+3600 s.
  return at != provenAt.end() && now - at->second < limits.provenFor;
}

void PendingAuthentications::State::add(std::uint64_t id, const std::string& source, bool provenPool,
                                        std::function<void()> giveWay) {
  // try_emplace keeps an existing count. The Holder keeps the iterator, which std::map leaves
  // valid until erase() removes that entry.
  const auto count = heldBy[provenPool].try_emplace(source, 0).first;
  ++count->second;
  holders.push_back(Holder{id, count, provenPool, std::move(giveWay), {}});
  ++heldIn[provenPool];
}

void PendingAuthentications::State::erase(std::list<Holder>::iterator holder) {
  --heldIn[holder->provenPool];
  // Empty counts are dropped, so yielding() sees only sources that hold places.
  if (--holder->source->second == 0) heldBy[holder->provenPool].erase(holder->source);
  holders.erase(holder);
}

void PendingAuthentications::State::prove(const std::string& source) {
  // Only a source not yet remembered, arriving with the map full, pushes out the one with the
  // oldest proof. The emptiness check keeps min_element from running on an empty map when
  // provenSources is 0.
  if (!provenAt.count(source) && provenAt.size() >= limits.provenSources && !provenAt.empty())
    provenAt.erase(std::min_element(provenAt.begin(), provenAt.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
  provenAt[source] = clock();
}

bool PendingAuthentications::Place::gaveWay() const {
  if (!state) return lost;
  const std::lock_guard<std::mutex> lock(state->mutex);
  return holderOf(state->holders, id) == state->holders.end();
}

void PendingAuthentications::Place::keyAllowed(const std::string& allowFile) {
  if (!state) return;
  const std::lock_guard<std::mutex> lock(state->mutex);
  const auto holder = holderOf(state->holders, id);
  if (holder != state->holders.end()) holder->allowFile = allowFile;
}

PendingAuthentications::Entry PendingAuthentications::enter(const std::string& source,
                                                            std::function<void()> giveWay) {
  const std::lock_guard<std::mutex> lock(state->mutex);
  const bool provenPool = state->proven(source, state->clock());
  const std::size_t room = provenPool ? state->limits.provenCapacity : state->limits.capacity;
  Entry entry;
  if (state->heldIn[provenPool] >= room) {
    const auto yielder = yielding(source, provenPool);
    if (yielder != state->holders.end()) {
      // giveWay runs under the lock and before the erase, so that holder's release() either has
      // already finished or will find it gone.
      yielder->giveWay();
      entry.displaced = Displaced{yielder->source->first, yielder->allowFile};
      // The evicted connection's thread is still ending; its release() lowers this count later.
      ++state->endingIn[yielder->provenPool];
      state->erase(yielder);
    }
  }
  const std::uint64_t id = state->nextId++;
  state->add(id, source, provenPool, std::move(giveWay));
  entry.place = std::make_unique<Place>(state, id, source, provenPool);
  entry.provenPool = provenPool;
  return entry;
}

bool PendingAuthentications::crowded(bool provenPool) const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->endingIn[provenPool] >= state->limits.ending;
}

std::size_t PendingAuthentications::held() const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->holders.size();
}

std::list<PendingAuthentications::Holder>::iterator PendingAuthentications::yielding(
    const std::string& source, bool provenPool) const {
  const Counts& counts = state->heldBy[provenPool];
  const auto own = counts.find(source);
  std::size_t mostOfOthers = 0;
  for (const auto& [name, count] : counts)
    if (name != source) mostOfOthers = std::max(mostOfOthers, count);
  // Counted with the newcomer, its source would hold at least as many as any other.
  const bool ownGivesWay = own != counts.end() && own->second + 1 >= mostOfOthers;
  // Example: the pool holds A=3 and B=2. A newcomer from B gets mostOfOthers 3, and 2+1 >= 3, so
  // B's oldest gives way. A newcomer from C, which holds nothing, gets A's oldest.
  return std::find_if(state->holders.begin(), state->holders.end(), [&](const Holder& h) {
    if (h.provenPool != provenPool) return false;
    if (ownGivesWay) return h.source == own;
    return h.source->second == mostOfOthers;
  });
}
