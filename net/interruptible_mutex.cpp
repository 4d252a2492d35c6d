/*
 * Keeps a held flag under an internal std::mutex and wakes freed on each unlock. lockWhile waits
 * in askEvery slices and asks stillWanted between them.
 */
#include "net/interruptible_mutex.h"

void InterruptibleMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex);
  freed.wait(lock, [this] { return !held; });
  held = true;
}

void InterruptibleMutex::unlock() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    held = false;
  }
  freed.notify_one();
}

bool InterruptibleMutex::lockWhile(const std::function<bool()>& stillWanted) {
  std::unique_lock<std::mutex> lock(mutex);
  while (held) {
    freed.wait_for(lock, askEvery);
    if (!held) break;
    lock.unlock();
    const bool wanted = stillWanted();
    lock.lock();
    if (!wanted) return false;
  }
  held = true;
  return true;
}
