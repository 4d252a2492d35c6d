#include "peer/cli/part_file.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <atomic>

namespace kpeer {

namespace {

// The file the handler removes; null while there is none.
std::atomic<const char*> interruptedFile{nullptr};

// Removes the file, then lets the signal end kpeer as it would have.
void removeAndDie(int signal) {
    if (const char* name = interruptedFile.load()) ::unlink(name);
    ::raise(signal);  // the handler was reset: delivered once this returns
}

}  // namespace

PartFile::PartFile(const fs::path& image) : path_(image.string() + ".part"), name_(path_.string()) {
    interruptedFile.store(name_.c_str());
    struct sigaction action = {};
    action.sa_handler = removeAndDie;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

PartFile::~PartFile() {
    if (!armed_) return;
    release();
    boost::system::error_code ignored;
    fs::remove(path_, ignored);
}

void PartFile::moveTo(const fs::path& image) {
    fs::rename(path_, image);
    release();
}

void PartFile::release() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    interruptedFile.store(nullptr);
    armed_ = false;
}

}  // namespace kpeer
