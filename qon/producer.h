#pragma once

#include "qon/stage.h"

#include <boost/chrono/duration.hpp>
#include <memory>

namespace qon {

// A source stage: produces items into its output channel until produce()
// throws pc_exception.
template <class T, class Chan = Channel<T>>
class Producer : public Stage<Chan> {
public:
    Producer(Chan& out, Latch* start)
        : Stage<Chan>({&out}, start), output(std::make_shared<Puttable<T, Chan>>(out)),
          putter(output.get())
    {
    }

    // The default has nothing to produce: it ends the stage after a second
    // with a value that is not a std::exception.
    virtual T produce()
    {
        boost::this_thread::sleep_for(boost::chrono::seconds(1));
        throw -1;
    }

protected:
    void round() override
    {
        const T item = produce();
        putter->put(item, -1);
    }

private:
    std::shared_ptr<Puttable<T, Chan>> output;
    Puttable<T, Chan>* putter;
};

}  // namespace qon
