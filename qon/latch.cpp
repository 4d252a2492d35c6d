/*
 * release opens the gate and wakes every waiter; wait rechecks the flag after each wakeup.
 */
#include "qon/latch.h"

namespace qon {

void Latch::release()
{
    boost::lock_guard<boost::mutex> lock(mutex);
    open = true;
    condition.notify_all();
}

void Latch::wait()
{
    boost::unique_lock<boost::mutex> lock(mutex);
    while (!open)
        condition.wait(lock);
}

}  // namespace qon
