#include "agent/accept_loop.h"

#include "agent/pre_authentication_log.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <system_error>

namespace {

constexpr auto acceptWait = std::chrono::seconds(3);
constexpr auto shortagePause = std::chrono::milliseconds(1000);
// How often connections waiting for a thread are looked at.
constexpr auto waitingTurn = std::chrono::milliseconds(5);
// The most connections taken in one turn, so that those waiting for a thread
// and the log are looked at every few milliseconds however fast they come.
constexpr std::size_t acceptBatch = 64;

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// A condition logged when it begins and not again until it has ended.
class ConditionLog {
 public:
  void begin(unsigned level, const std::string& text) {
    if (!on) log(level) << text;
    on = true;
  }
  void end() { on = false; }

 private:
  bool on = false;
};

// Out of descriptors, memory or threads: the connection is dropped and the
// loop accepts again after a pause.
void pauseAfterShortage(ConditionLog& shortage, const std::string& text) {
  shortage.begin(winutil::ERROR, text);
  platform::process().sleepFor(shortagePause);
}

// Connections that have their places but wait for a thread: while many
// connections of their pool that gave way are still ending, a newcomer of
// that pool gets its thread only once enough of them have ended, so that
// the threads of a flood stay within the places and a few more however
// slowly they end. The accept loop never waits for them.
class WaitingForThreads {
 public:
  struct Waiting {
    std::shared_ptr<Net::TcpSocket> socket;
    std::unique_ptr<PendingAuthentications::Place> place;
    bool provenPool;
  };

  bool empty() const { return waiting.empty(); }
  // Whether a newcomer of the pool is to wait: its pool is crowded, or
  // others of it wait already.
  bool mustWait(const PendingAuthentications& pending, bool provenPool) const {
    return waitingIn[provenPool] > 0 || pending.crowded(provenPool);
  }
  void add(Waiting w) {
    ++waitingIn[w.provenPool];
    waiting.push_back(std::move(w));
  }
  // Starts, in order, those whose pool is no longer crowded; those that
  // gave their places away meanwhile are closed.
  void startReady(const PendingAuthentications& pending, ConnectionThreads& threads) {
    for (auto w = waiting.begin(); w != waiting.end();) {
      if (!w->socket->abandoned() && pending.crowded(w->provenPool)) {
        ++w;
        continue;
      }
      --waitingIn[w->provenPool];
      Waiting ready = std::move(*w);
      w = waiting.erase(w);
      if (!ready.socket->abandoned()) threads.start(std::move(ready.socket), std::move(ready.place));
    }
  }

 private:
  std::list<Waiting> waiting;
  std::size_t waitingIn[2] = {0, 0};
};

}  // namespace

void acceptConnections(Net::TcpListener& listener, ConnectionThreads& threads) {
  PendingAuthentications pending;
  WaitingForThreads waiting;
  ConditionLog acceptShortage;
  ConditionLog threadShortage;
  PreAuthenticationLog& unproven = PreAuthenticationLog::instance();
  // Each connection has its place and its thread (or its wait for one) as
  // it is taken.
  const auto admit = [&](std::shared_ptr<Net::TcpSocket> socket) {
    const std::string source = socket->getPeerAddress();
    // A place that gives way ends its connection: the thread's waits on
    // it end at once, it starts nothing more, and it closes it.
    const std::weak_ptr<Net::TcpSocket> abandoned = socket;
    PendingAuthentications::Entry entry = pending.enter(source, [abandoned] {
      if (const auto s = abandoned.lock()) s->abandon();
    });
    if (entry.displaced) unproven.gaveWay(entry.displaced->source, entry.displaced->allowFile);
    if (waiting.mustWait(pending, entry.provenPool))
      waiting.add({std::move(socket), std::move(entry.place), entry.provenPool});
    else
      threads.start(std::move(socket), std::move(entry.place));
    threadShortage.end();
  };
  while (serviceRunning) {
    threads.reap();
    auto wait = unproven.flush(acceptWait);
    try {
      waiting.startReady(pending, threads);
      if (!waiting.empty()) wait = std::min(wait, waitingTurn);
      if (!listener.waitForConnection(wait)) continue;
      // Every connection waiting is taken before the rest of the turn, up
      // to a batch.
      for (std::size_t n = 0; n < acceptBatch && serviceRunning; ++n) {
        std::shared_ptr<Net::TcpSocket> socket = listener.accept();
        if (!socket) break;
        acceptShortage.end();
        admit(std::move(socket));
      }
    } catch (const Net::SocketShortageException& e) {
      pauseAfterShortage(acceptShortage, e.what());
    } catch (const std::system_error& e) {
      pauseAfterShortage(threadShortage, std::string("failed to start a connection thread: ") + e.what());
    }
  }
}
