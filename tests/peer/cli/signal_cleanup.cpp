/*
 * One handler, shared by SIGINT, SIGTERM and SIGHUP, finds the active cleanup through an atomic
 * pointer. It unlinks the listed files, writes the line, resets the default action and raises the
 * signal again. After defer(), the handler only records the signal; the destructor writes the line
 * and raises it once the previous handlers are back. FailureNote keeps a single global note that
 * told() joins to the last error line.
 */
#include "peer/cli/signal_cleanup.h"

#include "peer/cli/progress.h"

#include <unistd.h>

#include <atomic>
#include <exception>

namespace kpeer {

namespace {

// These are globals because a handler takes no arguments; constructing a SignalCleanup replaces
// the pointer, so only one is active at a time.
std::atomic<const SignalCleanup::Action*> activeAction{nullptr};
std::atomic<bool> deferring{false};
std::atomic<int> deferredSignal{0};

// Async-signal-safe: nothing more can be said when standard error fails.
void writeErrors(const char* text, std::size_t length) {
    if (length > 0 && ::write(STDERR_FILENO, text, length) < 0) return;
}

void writeLine(const SignalLine& line) {
    if (progressLineOpen()) writeErrors("\n", 1);
    writeErrors(line.before.data(), line.before.size());
    if (line.count) {
        // The digits are formatted by hand in a stack buffer, using no allocation or stdio inside
        // a handler. 24 bytes hold the 20 digits of the largest uint64_t, and the do-while prints
        // "0" for zero.
        char digits[24];
        char* at = digits + sizeof digits;
        uint64_t n = line.count->load();
        do {
            *--at = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        writeErrors(at, static_cast<std::size_t>(digits + sizeof digits - at));
    }
    writeErrors(line.after.data(), line.after.size());
}

void onSignal(int signal) {
    // While deferring, only the most recent signal is kept.
    if (deferring.load()) {
        deferredSignal.store(signal);
        return;
    }
    if (const SignalCleanup::Action* action = activeAction.load()) {
        for (const char* const* file = action->files; *file; ++file) ::unlink(*file);
        writeLine(*action->line);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // blocked in the handler: delivered once this returns
}

}  // namespace

// names_ points into files_, so files_ must not change after this; the trailing null ends the list
// that the handler walks.
SignalCleanup::SignalCleanup(const std::vector<fs::path>& files, SignalLine line) : line_(std::move(line)) {
    for (const fs::path& f : files) files_.push_back(f.string());
    for (const std::string& f : files_) names_.push_back(f.c_str());
    names_.push_back(nullptr);
    action_ = {names_.data(), &line_};
    // The action is published before any handler is installed, so a signal arriving during
    // installation already finds the files.
    activeAction.store(&action_);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // All three signals are blocked while the handler runs, so a second one cannot cut into the
    // cleanup.
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < kCount; ++i) {
        ::sigaction(kSignals[i], nullptr, &previous_[i]);
        // A signal ignored at start stays ignored and is left out of installed_, so the destructor
        // leaves its disposition alone.
        if (previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

SignalCleanup::~SignalCleanup() {
    // The previous handlers are restored before a deferred signal is raised, so it takes the
    // disposition kpeer started with.
    for (std::size_t i = 0; i < kCount; ++i)
        if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    activeAction.store(nullptr);
    deferring.store(false);
    if (const int signal = deferredSignal.exchange(0)) {
        writeLine(line_);
        ::raise(signal);
    }
}

void SignalCleanup::defer() { deferring.store(true); }

void SignalCleanup::setLine(std::string line) { line_ = SignalLine(std::move(line)); }

namespace {

struct Note {
    std::string standing, temporary, shownAs;
};
Note note;

}  // namespace

FailureNote::FailureNote(std::string standing, std::string temporary, std::string shownAs)
    : exceptions_(std::uncaught_exceptions()) {
    note = {std::move(standing), std::move(temporary), std::move(shownAs)};
}

FailureNote::~FailureNote() {
    if (std::uncaught_exceptions() <= exceptions_) note = {};
}

void FailureNote::set(std::string standing) { note = {std::move(standing), "", ""}; }

std::string FailureNote::told(const std::string& error) {
    std::string out = error;
    // The search resumes past each replacement, so a shownAs that contains temporary is not
    // replaced again. For example, temporary "img.part.X" with shownAs "img" turns
    // "img.part.X.map: bad" into "img.map: bad".
    if (!note.temporary.empty())
        for (std::size_t at = out.find(note.temporary); at != std::string::npos;
             at = out.find(note.temporary, at + note.shownAs.size()))
            out.replace(at, note.temporary.size(), note.shownAs);
    return note.standing.empty() ? out : out + "; " + note.standing;
}

}  // namespace kpeer
