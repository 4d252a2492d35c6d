// The connections whose server has not authenticated yet, at most a fixed
// number at once, so that silent connections cannot take every descriptor and
// thread of the agent from the servers it already serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

class PendingAuthentications {
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t held = 0;
    std::chrono::steady_clock::time_point fullSince;
  };

 public:
  static constexpr std::size_t defaultCapacity = 64;
  static constexpr std::chrono::milliseconds defaultGrace{1000};

  // One connection's place: given back by release() or the destructor.
  class Place {
   public:
    explicit Place(std::shared_ptr<State> state) : state(std::move(state)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    std::shared_ptr<State> state;
  };

  explicit PendingAuthentications(std::size_t capacity = defaultCapacity,
                                  std::chrono::milliseconds grace = defaultGrace)
      : capacity(capacity), grace(grace), state(std::make_shared<State>()) {}

  // A place for the next connection. While all are taken it waits for one to
  // be given back, but only until `grace` after the last was taken: from then
  // on, until a place is free again, it returns none at once.
  std::unique_ptr<Place> enter();
  std::size_t held() const;

 private:
  const std::size_t capacity;
  const std::chrono::milliseconds grace;
  std::shared_ptr<State> state;
};
