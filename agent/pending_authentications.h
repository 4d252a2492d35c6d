// The connections whose server has not proved its key yet, at most a fixed
// number at once, so that silent connections cannot take every descriptor and
// thread of the agent from the servers it already serves. The places come in
// two pools: one for the sources one of whose connections has proved its
// server's key lately, and one for all others, so that neither takes a place
// of the other. A newcomer is never refused: when every place of its pool is
// taken, it takes the place of the oldest connection of the source address
// that holds the most there, so a newcomer never takes a place from a source
// that holds fewer than another.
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
  static constexpr std::size_t defaultProvenCapacity = 512;

  struct Limits {
    // The places of sources that are not proven.
    std::size_t capacity = defaultCapacity;
    // The places of proven sources, so that a server's own burst of sessions
    // does not give way to itself.
    std::size_t provenCapacity = defaultProvenCapacity;
    // Connections of a pool that gave way and have not given their place
    // back yet (their threads are still ending), beyond which the pool is
    // crowded: its newcomers wait for a thread.
    std::size_t ending = 16;
    // How long a source counts as proven after its last proof.
    std::chrono::seconds provenFor{3600};
    // The proven sources remembered; the one proven longest ago goes first.
    std::size_t provenSources = 1024;
  };

 private:
  // Places held in one pool by source address.
  using Counts = std::map<std::string, std::size_t>;
  struct Holder {
    std::uint64_t id;
    Counts::iterator source;  // its address, with the places it holds in the pool
    bool provenPool;  // the pool it took its place in
    std::function<void()> giveWay;
    std::string allowFile;  // the allow file of the key its server sent, if any
  };
  struct State {
    State(Limits limits, Clock clock) : limits(limits), clock(std::move(clock)) {}
    const Limits limits;
    const Clock clock;
    std::mutex mutex;
    std::list<Holder> holders;  // oldest first
    std::uint64_t nextId = 0;
    std::size_t heldIn[2] = {0, 0};  // by pool: not proven, proven
    std::size_t endingIn[2] = {0, 0};
    Counts heldBy[2];
    std::map<std::string, std::chrono::steady_clock::time_point> provenAt;
    bool proven(const std::string& source, std::chrono::steady_clock::time_point now) const;
    void prove(const std::string& source);
    void add(std::uint64_t id, const std::string& source, bool provenPool, std::function<void()> giveWay);
    void erase(std::list<Holder>::iterator holder);
  };

 public:
  // One connection's place: given back by release() or the destructor,
  // unless it has given way to a newcomer.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::uint64_t id, std::string source, bool provenPool)
        : state(std::move(state)), id(id), source(std::move(source)), provenPool(provenPool) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();
    // Its server has proved its key: its source counts as proven from now
    // on, and the place is given back.
    void proven();
    // True once the place has gone to a newcomer, before or after release().
    bool gaveWay() const;
    // Its server sent the public key of `allowFile`: should the place give
    // way, the newcomer's entry names that file.
    void keyAllowed(const std::string& allowFile);

   private:
    std::shared_ptr<State> state;
    std::uint64_t id;
    std::string source;
    bool provenPool;
    bool lost = false;
  };

  // The connection that gave way to a newcomer: its source, and the allow
  // file of the key its server sent ("" when none).
  struct Displaced {
    std::string source;
    std::string allowFile;
  };
  // The newcomer's place, and the connection that gave way to it, if one did.
  struct Entry {
    std::unique_ptr<Place> place;
    std::optional<Displaced> displaced;
    bool provenPool = false;
  };

  PendingAuthentications() : PendingAuthentications(Limits{}) {}
  explicit PendingAuthentications(Limits limits, Clock clock = std::chrono::steady_clock::now)
      : state(std::make_shared<State>(limits, std::move(clock))) {}

  // A place for the next connection, from `source`, at once, in the pool of
  // proven sources when `source` is proven now, else in the other. When
  // every place of that pool is taken, the newcomer's own source gives its
  // oldest there when it would then hold at least as many as any other
  // source of the pool; otherwise the oldest connection of the pool's
  // sources holding the most gives way. Its `giveWay` is called, under the
  // lock: it must end the connection promptly. It is never called once
  // release() has returned, so a connection releases its place before it
  // closes what `giveWay` ends.
  Entry enter(const std::string& source, std::function<void()> giveWay);
  std::size_t held() const;
  // Whether so many connections of the pool gave way and are still ending
  // that its newcomers are to wait for them before they get a thread.
  bool crowded(bool provenPool) const;

 private:
  // The holder of the pool whose place goes to a newcomer from `source`.
  std::list<Holder>::iterator yielding(const std::string& source, bool provenPool) const;

  std::shared_ptr<State> state;
};
