// The connections whose server has not authenticated yet, at most a fixed
// number at once, so that silent connections cannot take every descriptor and
// thread of the agent from the servers it already serves. One source address
// holds at most a share of the places, so that connections from other
// addresses always find one, and a place held for long gives way to a
// newcomer: a real handshake takes milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class PendingAuthentications {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t defaultCapacity = 64;
  static constexpr std::size_t defaultShare = defaultCapacity / 4;

  struct Limits {
    std::size_t capacity = defaultCapacity;
    // The places one source address may hold.
    std::size_t share = defaultShare;
    // How long a newcomer waits for a place once the places it may take are full.
    std::chrono::milliseconds grace{1000};
    // A place held this long gives way to a newcomer that finds none.
    std::chrono::milliseconds staleAfter{3000};
  };

  // What kept a newcomer from a free place.
  enum class Crowding { none, allPlaces, sourceShare };

 private:
  struct Holder {
    std::uint64_t id;
    std::string source;
    std::chrono::steady_clock::time_point since;
    std::function<void()> giveWay;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    std::list<Holder> holders;  // oldest first
    std::uint64_t nextId = 0;
    // When all places, or all of a source's share, were last filled.
    std::chrono::steady_clock::time_point fullSince;
    std::map<std::string, std::chrono::steady_clock::time_point> shareFullSince;
  };

 public:
  // One connection's place: given back by release() or the destructor,
  // unless it has given way to a newcomer.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::uint64_t id) : state(std::move(state)), id(id) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    std::shared_ptr<State> state;
    std::uint64_t id;
  };

  // A place, or none, and the crowding that refused it or that a stale
  // place gave way to.
  struct Entry {
    std::unique_ptr<Place> place;
    Crowding crowding = Crowding::none;
  };

  PendingAuthentications();
  explicit PendingAuthentications(Limits limits, Clock clock = std::chrono::steady_clock::now)
      : limits(limits), clock(std::move(clock)), state(std::make_shared<State>()) {}

  // A place for the next connection, from `source`. When the places it may
  // take (all of them, or its source's share) are full, the oldest of them
  // held for `staleAfter` gives way: its `giveWay` is called, under the lock,
  // and the newcomer has its place. Otherwise it waits for one to be given
  // back or to grow stale, but only until `grace` after they were filled:
  // from then on, until one is free again, it returns none at once.
  // `giveWay` must end the connection promptly; it is never called once
  // release() has returned, so a connection releases its place before it
  // closes what `giveWay` ends.
  Entry enter(const std::string& source, std::function<void()> giveWay);
  std::size_t held() const;

 private:
  std::size_t heldBy(const std::string& source) const;
  // The oldest place that the newcomer from `source` may take over once stale.
  std::list<Holder>::iterator oldestRival(const std::string& source, Crowding crowding) const;
  std::unique_ptr<Place> take(const std::string& source, std::function<void()> giveWay,
                              std::chrono::steady_clock::time_point now);

  const Limits limits;
  const Clock clock;
  std::shared_ptr<State> state;
};
