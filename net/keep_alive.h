// Sends PROT_KEEP_ALIVE on a connection at a fixed interval until stopped.
#pragma once

#include "net/server_socket.h"
#include "qon/latch.h"

#include <boost/thread/thread.hpp>

#include <chrono>

namespace Net {

// The body of the keep-alive thread.
class KeepAliveThread {
 public:
  KeepAliveThread(qon::Latch& stop, ServerSocket& socket, std::chrono::milliseconds interval)
      : stop(&stop), socket(&socket), interval(interval) {}
  void operator()() const;

 private:
  qon::Latch* stop;
  ServerSocket* socket;
  std::chrono::milliseconds interval;
};

class KeepAlive {
 public:
  static constexpr std::chrono::milliseconds defaultInterval{10000};

  // Starts the thread; the first keep-alive goes out one interval later.
  explicit KeepAlive(ServerSocket& socket, std::chrono::milliseconds interval = defaultInterval);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive();

  // Wakes the thread and joins it; a second call does nothing.
  void stop();

 private:
  qon::Latch stopLatch;
  boost::thread thread;
  bool running;
};

}  // namespace Net
