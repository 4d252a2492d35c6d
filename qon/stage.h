#pragma once

#include "qon/channel.h"
#include "qon/exceptions.h"
#include "qon/latch.h"

#include <boost/thread/thread.hpp>
#include <initializer_list>
#include <vector>

namespace qon {

// What the three stage kinds share: the start latch, the closed and aborted
// flags over the stage's channels, and the thread body that drives the
// stage's rounds until its stream ends, its channels are aborted or it fails.
template <class Chan>
class Stage {
public:
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    virtual ~Stage() = default;

    virtual void setClosed(bool b)
    {
        closed = b;
        for (Chan* c : channels)
            c->close(b);
    }

    virtual void setAborted(bool b)
    {
        aborted = b;
        for (Chan* c : channels)
            c->abort(b);
    }

    virtual bool failed() { return false; }
    virtual void onStart() {}
    virtual void onDone() {}

    bool isAborted() const { return aborted; }

    // The thread body: run the stage's rounds from the opening of the latch.
    // A failure in the stage's own hooks must not end the process: it tears
    // the pipeline down instead.
    void operator()()
    {
        try {
            run();
        } catch (...) {
            tearDown();
        }
    }

protected:
    Stage(std::initializer_list<Chan*> stageChannels, Latch* startLatch)
        : channels(stageChannels), start(startLatch)
    {
    }

    // One round: move one item through the stage.
    virtual void round() = 0;

    // A take deadline passed: true to go on with the next round.
    virtual bool resumeAfterTimeout() { return false; }

    static void yield() { boost::this_thread::yield(); }

    bool closed = true;
    bool aborted = false;

private:
    void run()
    {
        start->wait();
        onStart();
        while (!(closed && failed())) {
            try {
                round();
                yield();
            } catch (const timeout_exception&) {
                if (!resumeAfterTimeout())
                    break;
            } catch (const pc_exception&) {
                break;
            } catch (const abort_exception&) {
                setAborted(true);
                break;
            } catch (...) {
                break;
            }
        }
        onDone();
        setClosed(true);
    }

    void tearDown() noexcept
    {
        aborted = true;
        for (Chan* c : channels) {
            try {
                c->abort(true);
            } catch (...) {
            }
        }
    }

    const std::vector<Chan*> channels;
    Latch* const start;
};

}  // namespace qon
