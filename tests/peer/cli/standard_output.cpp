#include "peer/cli/standard_output.h"

#include "peer/cli/progress.h"
#include "peer/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace kpeer {

namespace {

// Raises `what` with errno's reason (taken before anything can change it).
[[noreturn]] void failed(const char* what) {
    const int error = errno;
    throw peer::Error(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

void openClosedStandardDescriptors() {
    // open() takes the lowest free number: each one in turn.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) failed("cannot open /dev/null");
    }
}

class CheckedStandardOutput::Buffer : public std::streambuf {
public:
    Buffer() { setp(bytes_, bytes_ + sizeof bytes_); }

    // Writes what the buffer holds; raises when the write fails. On a
    // terminal, beside the progress line.
    void drain() {
        static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        if (!terminal || pptr() == pbase()) return write();
        besideProgress([this] { write(); });
    }

protected:
    int_type overflow(int_type c) override {
        drain();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        if (c == '\n') drain();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize put = std::streambuf::xsputn(s, n);
        if (std::memchr(s, '\n', static_cast<std::size_t>(n))) drain();
        return put;
    }

    int sync() override {
        drain();
        return 0;
    }

private:
    void write() {
        const char* p = pbase();
        const char* const end = pptr();
        // What failed to go out is dropped: the error says so.
        setp(bytes_, bytes_ + sizeof bytes_);
        while (p < end) {
            const ssize_t n = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waitWritable();
                continue;
            }
            if (n < 0) failed("cannot write to standard output");
            p += n;
        }
    }

    // A non-blocking descriptor 1 (shared with a reader that set it so)
    // takes more once the reader has drained some.
    static void waitWritable() {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0)
            if (errno != EINTR) failed("cannot write to standard output");
    }

    char bytes_[4096];
};

CheckedStandardOutput::CheckedStandardOutput()
    : buffer_(std::make_unique<Buffer>()),
      previous_(std::cout.rdbuf(buffer_.get())),
      previousTie_(std::cerr.tie(nullptr)) {
    // A raising buffer's error leaves the stream as it was raised.
    std::cout.exceptions(std::ios::badbit);
}

CheckedStandardOutput::~CheckedStandardOutput() {
    std::cout.exceptions(std::ios::goodbit);
    std::cout.clear();
    std::cout.rdbuf(previous_);
    std::cerr.tie(previousTie_);
}

void CheckedStandardOutput::close() {
    buffer_->drain();
    if (::close(STDOUT_FILENO) != 0) failed("cannot write to standard output");
}

void OutputLines::write(const std::string& line) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!failure_.empty()) throw peer::Error(failure_);
    try {
        std::cout << line << "\n";
    } catch (const std::exception& e) {
        failure_ = e.what();
        throw;
    }
}

}  // namespace kpeer
