#pragma once

#include "qon/stage.h"

#include <memory>

namespace qon {

// A filter stage: takes an item from its input channel, transforms it and
// puts the result into its output channel. Its takes never time out.
template <class T, class Chan = Channel<T>>
class ConsumerProducer : public Stage<Chan> {
public:
    ConsumerProducer(Chan& in, Chan& out, Latch* start)
        : Stage<Chan>({&in, &out}, start), input(std::make_shared<Takable<T, Chan>>(in)),
          output(std::make_shared<Puttable<T, Chan>>(out)), taker(input.get()),
          putter(output.get())
    {
    }

    // The default passes the item on unchanged.
    virtual T consumeProduce(T item) { return item; }

protected:
    void round() override
    {
        T in;
        taker->take(in, &deadline);
        const T out = consumeProduce(std::move(in));
        putter->put(out, -1);
    }

private:
    std::shared_ptr<Takable<T, Chan>> input;
    std::shared_ptr<Puttable<T, Chan>> output;
    Takable<T, Chan>* taker;
    Puttable<T, Chan>* putter;
    const qon::deadline deadline;
};

}  // namespace qon
