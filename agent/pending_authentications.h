// The connections whose server has not proved its key yet, at most a fixed
// number at once, so that silent connections cannot take every descriptor and
// thread of the agent from the servers it already serves. A newcomer is
// never refused: when every place is taken, it takes the place of the oldest
// connection of the source address that holds the most, so a newcomer never
// takes a place from a source that holds fewer than another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class PendingAuthentications {
 public:
  static constexpr std::size_t defaultCapacity = 64;

 private:
  struct Holder {
    std::uint64_t id;
    std::string source;
    std::function<void()> giveWay;
  };
  struct State {
    std::mutex mutex;
    std::list<Holder> holders;  // oldest first
    std::uint64_t nextId = 0;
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
    // True once the place has gone to a newcomer, before or after release().
    bool gaveWay() const;

   private:
    std::shared_ptr<State> state;
    std::uint64_t id;
    bool lost = false;
  };

  // The newcomer's place, and the source of the connection that gave way to
  // it, if one did.
  struct Entry {
    std::unique_ptr<Place> place;
    std::optional<std::string> displaced;
  };

  explicit PendingAuthentications(std::size_t capacity = defaultCapacity)
      : capacity(capacity), state(std::make_shared<State>()) {}

  // A place for the next connection, from `source`, at once. When every
  // place is taken, the newcomer's own source gives its oldest place when it
  // would then hold at least as many as any other source; otherwise the
  // oldest connection of the sources holding the most gives way. Its
  // `giveWay` is called, under the lock: it must end the connection
  // promptly. It is never called once release() has returned, so a
  // connection releases its place before it closes what `giveWay` ends.
  Entry enter(const std::string& source, std::function<void()> giveWay);
  std::size_t held() const;

 private:
  // The holder whose place goes to a newcomer from `source`.
  std::list<Holder>::iterator yielding(const std::string& source) const;

  const std::size_t capacity;
  std::shared_ptr<State> state;
};
