/*
 * Numbers blocks under the intake mutex in admit, and files each outcome in slot number % size.
 * One filer at a time drains consecutive filed slots to handOn outside the lock.
 */
#include "engine/block_order.h"

#include "qon/exceptions.h"

BlockOrder::BlockOrder(std::size_t window) : slots(window) {}

std::uint64_t BlockOrder::admit(BlockChannel& in, BlockPtr& block) {
  std::lock_guard<std::mutex> taking(intake);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // With a window of 4, admitted at 7 and handedOn at 3, admit waits until handedOn reaches 4.
    room.wait(lock, [this] { return stopped || admitted - handedOn < slots.size(); });
    if (stopped) throw qon::abort_exception("thread forced to end");
  }
  const qon::deadline none;
  // The number is assigned only after the take succeeds; a take that throws numbers nothing.
  in.take(block, &none);
  std::lock_guard<std::mutex> lock(mutex);
  return admitted++;
}

void BlockOrder::file(std::uint64_t number, BlockPtr block, std::exception_ptr error,
                      const HandOn& handOn) {
  std::unique_lock<std::mutex> lock(mutex);
  slots[number % slots.size()] = Slot{std::move(block), std::move(error), true};
  // The filer already handing rechecks the next slot after each hand-on, so it picks this one up.
  if (handing) return;
  handing = true;
  while (!stopped) {
    Slot& next = slots[handedOn % slots.size()];
    if (!next.filed) break;
    Slot slot = std::move(next);
    next = Slot{};
    lock.unlock();
    try {
      handOn(std::move(slot.block), std::move(slot.error));
    } catch (...) {
      // A failed hand-on stops the order and wakes the waiting admitters, who then raise.
      lock.lock();
      handing = false;
      stopped = true;
      room.notify_all();
      throw;
    }
    lock.lock();
    ++handedOn;
    room.notify_all();
  }
  handing = false;
}

void BlockOrder::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopped = true;
  room.notify_all();
}
