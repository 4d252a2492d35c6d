// The connections whose server has not proved its key yet, at most a fixed
// number at once, so that silent connections cannot take every descriptor and
// thread of the agent from the servers it already serves. A newcomer is
// never refused: when every place is taken, it takes the place of the oldest
// connection of the source address that holds the most, so a newcomer never
// takes a place from a source that holds fewer than another. A source one of
// whose connections has proved its server's key keeps its places while any
// source that has not holds one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class PendingAuthentications {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t defaultCapacity = 64;

  struct Limits {
    std::size_t capacity = defaultCapacity;
    // How long a source counts as proven after its last proof.
    std::chrono::seconds provenFor{3600};
    // The proven sources remembered; the one proven longest ago goes first.
    std::size_t provenSources = 1024;
  };

 private:
  struct Holder {
    std::uint64_t id;
    std::string source;
    std::function<void()> giveWay;
  };
  struct State {
    State(Limits limits, Clock clock) : limits(limits), clock(std::move(clock)) {}
    const Limits limits;
    const Clock clock;
    std::mutex mutex;
    std::list<Holder> holders;  // oldest first
    std::uint64_t nextId = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> provenAt;
    bool proven(const std::string& source, std::chrono::steady_clock::time_point now) const;
    void prove(const std::string& source);
  };

 public:
  // One connection's place: given back by release() or the destructor,
  // unless it has given way to a newcomer.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::uint64_t id, std::string source)
        : state(std::move(state)), id(id), source(std::move(source)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();
    // Its server has proved its key: its source counts as proven from now
    // on, and the place is given back.
    void proven();
    // True once the place has gone to a newcomer, before or after release().
    bool gaveWay() const;

   private:
    std::shared_ptr<State> state;
    std::uint64_t id;
    std::string source;
    bool lost = false;
  };

  // The newcomer's place, and the source of the connection that gave way to
  // it, if one did.
  struct Entry {
    std::unique_ptr<Place> place;
    std::optional<std::string> displaced;
  };

  PendingAuthentications() : PendingAuthentications(Limits{}) {}
  explicit PendingAuthentications(Limits limits, Clock clock = std::chrono::steady_clock::now)
      : state(std::make_shared<State>(limits, std::move(clock))) {}

  // A place for the next connection, from `source`, at once. When every
  // place is taken, the places of proven sources are out of reach while a
  // source that is not proven holds one; among the places within reach, the
  // newcomer's own source gives its oldest when it would then hold at least
  // as many as any other source; otherwise the oldest connection of the
  // sources holding the most gives way. Its
  // `giveWay` is called, under the lock: it must end the connection
  // promptly. It is never called once release() has returned, so a
  // connection releases its place before it closes what `giveWay` ends.
  Entry enter(const std::string& source, std::function<void()> giveWay);
  std::size_t held() const;

 private:
  // The holder whose place goes to a newcomer from `source`.
  std::list<Holder>::iterator yielding(const std::string& source) const;

  std::shared_ptr<State> state;
};
