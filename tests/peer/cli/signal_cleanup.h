// What a stopping signal does while kpeer holds something half done: SIGINT,
// SIGTERM and SIGHUP remove the files given, end an open progress line and
// write the line given on standard error, then end kpeer as the signal
// would have. A signal that was ignored when kpeer started (as nohup and a
// shell's background jobs leave them) stays ignored. One at a time.
#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace kpeer {

namespace fs = boost::filesystem;

// The line a signal writes: `before`, then the number in `count` as it is
// then (when given), then `after`.
struct SignalLine {
    SignalLine(std::string text = "") : before(std::move(text)) {}
    SignalLine(std::string before, const std::atomic<uint64_t>& count, std::string after)
        : before(std::move(before)), count(&count), after(std::move(after)) {}
    std::string before;
    const std::atomic<uint64_t>* count = nullptr;
    std::string after;
};

class SignalCleanup {
public:
    SignalCleanup(const std::vector<fs::path>& files, SignalLine line);
    // Puts the previous handlers back; a signal that defer() held back then
    // takes effect, after its line.
    ~SignalCleanup();
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

    // From now on a signal removes nothing and waits for the destructor.
    void defer();
    // Once deferred: the line a signal held back writes.
    void setLine(std::string line);

    struct Action {
        const char* const* files;  // null-terminated
        const SignalLine* line;
    };

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

    std::vector<std::string> files_;
    std::vector<const char*> names_;
    SignalLine line_;
    Action action_;
    struct sigaction previous_[kCount];
    bool installed_[kCount] = {};
};

}  // namespace kpeer
