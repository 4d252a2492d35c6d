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

// What stands while a command holds something half done ("IMAGE is as it
// was"), for kpeer's last line when a failure ends the command: kept when
// an exception leaves the scope that holds the note, forgotten when the
// scope ends otherwise. Until then, names that begin with `temporary` (the
// run's own temporary files) are shown in that line as beginning with
// `shownAs` (the operator's file they were to become). One at a time.
class FailureNote {
public:
    explicit FailureNote(std::string standing, std::string temporary = "", std::string shownAs = "");
    ~FailureNote();
    FailureNote(const FailureNote&) = delete;
    FailureNote& operator=(const FailureNote&) = delete;

    // From now on `standing` stands, and temporary names are shown as they
    // are; "" when the errors from here on say themselves what stands.
    void set(std::string standing);
    // `error` as kpeer's last line tells it: the temporary names shown as
    // the operator's files, then "; " and what stands, when a note is kept.
    static std::string told(const std::string& error);

private:
    int exceptions_;
};

}  // namespace kpeer
