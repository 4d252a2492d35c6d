// A mutex whose waiters can give up: one that waits asks, now and then,
// whether it still wants the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class InterruptibleMutex {
 public:
  // How often a waiter asks whether it is still wanted.
  static constexpr std::chrono::milliseconds askEvery{20};

  void lock();
  void unlock();
  // Waits for the mutex while `stillWanted` says so; it is asked (without
  // any lock held) at least every askEvery while the mutex is busy. False,
  // and not held, when it said no.
  bool lockWhile(const std::function<bool()>& stillWanted);

 private:
  std::mutex mutex;
  std::condition_variable freed;
  bool held = false;
};
