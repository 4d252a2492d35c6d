#pragma once

#include "qon/stage.h"

#include <memory>

namespace qon {

// A sink stage: takes items from its input channel until the channel is
// closed and drained. Its takes may carry a deadline (setTimeout).
template <class T, class Chan = Channel<T>>
class Consumer : public Stage<Chan> {
public:
    Consumer(Chan& in, Latch* start)
        : Stage<Chan>({&in}, start), input(std::make_shared<Takable<T, Chan>>(in)),
          taker(input.get())
    {
    }

    // The next takes wait until now plus the given milliseconds.
    virtual void setTimeout(int milliseconds)
    {
        deadline = qon::deadline::fromNow(milliseconds);
    }

    // The default drops the item.
    virtual void consume(T /*item*/) {}

    virtual void onTimeout() {}

protected:
    void round() override
    {
        T item;
        taker->take(item, &deadline);
        consume(std::move(item));
    }

    bool resumeAfterTimeout() override
    {
        onTimeout();
        this->yield();
        return true;
    }

private:
    std::shared_ptr<Takable<T, Chan>> input;
    Takable<T, Chan>* taker;
    qon::deadline deadline;
};

}  // namespace qon
