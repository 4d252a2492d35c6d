#include "peer/cli/signal_cleanup.h"

#include <unistd.h>

#include <atomic>

namespace kpeer {

namespace {

std::atomic<const SignalCleanup::Action*> activeAction{nullptr};
std::atomic<bool> deferring{false};
std::atomic<int> deferredSignal{0};

void onSignal(int signal) {
    if (deferring.load()) {
        deferredSignal.store(signal);
        return;
    }
    if (const SignalCleanup::Action* action = activeAction.load()) {
        for (const char* const* file = action->files; *file; ++file) ::unlink(*file);
        if (action->lineLength > 0 && ::write(STDERR_FILENO, action->line, action->lineLength) < 0) {
            // Nothing more can be said.
        }
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // blocked in the handler: delivered once this returns
}

}  // namespace

SignalCleanup::SignalCleanup(const std::vector<fs::path>& files, std::string line) : line_(std::move(line)) {
    for (const fs::path& f : files) files_.push_back(f.string());
    for (const std::string& f : files_) names_.push_back(f.c_str());
    names_.push_back(nullptr);
    action_ = {names_.data(), line_.c_str(), line_.size()};
    activeAction.store(&action_);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < kCount; ++i) {
        ::sigaction(kSignals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

SignalCleanup::~SignalCleanup() {
    for (std::size_t i = 0; i < kCount; ++i)
        if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    activeAction.store(nullptr);
    deferring.store(false);
    if (const int signal = deferredSignal.exchange(0)) ::raise(signal);
}

void SignalCleanup::defer() { deferring.store(true); }

}  // namespace kpeer
