/*
 * Runs the keep-alive loop on its own thread. Each round waits on the stop latch until a deadline
 * one interval away, then sends PROT_KEEP_ALIVE unless the latch has opened. Any exception is
 * logged and ends the loop. stop releases the latch and then joins the thread.
 */
#include "net/keep_alive.h"

#include "winutil/logger.h"

#include <boost/chrono.hpp>

namespace Net {

void KeepAliveThread::operator()() const {
  try {
    for (;;) {
      {
        boost::unique_lock<boost::mutex> lock(stop->mutex);
        const auto deadline =
            boost::chrono::steady_clock::now() + boost::chrono::milliseconds(interval.count());
        // Spurious wakeups re-wait toward the same deadline, so the interval stays whole.
        while (!stop->open) {
          if (stop->condition.wait_until(lock, deadline) == boost::cv_status::timeout) break;
        }
        if (stop->open) return;
      }
      *socket << PROT_KEEP_ALIVE;
    }
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR) << "Keep-alive thread failed: " << e.what();
  }
}

KeepAlive::KeepAlive(ServerSocket& socket, std::chrono::milliseconds interval)
    : thread(KeepAliveThread(stopLatch, socket, interval)), running(true) {}

KeepAlive::~KeepAlive() { stop(); }

void KeepAlive::stop() {
  if (!running) return;
  running = false;
  stopLatch.release();
  thread.join();
}

}  // namespace Net
