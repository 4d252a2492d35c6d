// What a stopping signal does while kpeer holds something half done: SIGINT,
// SIGTERM and SIGHUP remove the files given, write the line given on
// standard error, then end kpeer as the signal would have. A signal that
// was ignored when kpeer started (as nohup and a shell's background jobs
// leave them) stays ignored. One at a time.
#pragma once

#include <boost/filesystem/path.hpp>

#include <csignal>
#include <string>
#include <vector>

namespace kpeer {

namespace fs = boost::filesystem;

class SignalCleanup {
public:
    SignalCleanup(const std::vector<fs::path>& files, std::string line);
    // Puts the previous handlers back; a signal that defer() held back then
    // takes effect.
    ~SignalCleanup();
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

    // From now on a signal removes nothing and waits for the destructor.
    void defer();

    struct Action {
        const char* const* files;  // null-terminated
        const char* line;
        std::size_t lineLength;
    };

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

    std::vector<std::string> files_;
    std::vector<const char*> names_;
    std::string line_;
    Action action_;
    struct sigaction previous_[kCount];
    bool installed_[kCount] = {};
};

}  // namespace kpeer
