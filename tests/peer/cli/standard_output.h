// kpeer's standard descriptors and standard output. Descriptors 0 to 2
// that are closed at start are opened on /dev/null, so that no file or
// socket of kpeer's takes their numbers. Every write to standard output
// is checked: one that fails raises from the `<<` that made it.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kpeer {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void openClosedStandardDescriptors();

// Takes std::cout over while it lives: its bytes go to descriptor 1 at each
// end of line, and a failed write raises peer::Error "cannot write to
// standard output: " with the system's reason. std::cerr is untied from
// it, so that what is said on standard error after such a failure does not
// touch std::cout again.
class CheckedStandardOutput {
public:
    CheckedStandardOutput();
    ~CheckedStandardOutput();
    CheckedStandardOutput(const CheckedStandardOutput&) = delete;
    CheckedStandardOutput& operator=(const CheckedStandardOutput&) = delete;

    // Writes what is left and closes descriptor 1; raises when either fails.
    void close();

private:
    class Buffer;

    std::unique_ptr<Buffer> buffer_;
    std::streambuf* previous_;
    std::ostream* previousTie_;
};

// Lines to standard output from any number of threads: each one goes out
// whole, one at a time, in the order the calls take their turn. After the
// first failed write nothing more is written: that call and every later
// one raise its error.
class OutputLines {
public:
    // Writes `line` and its end.
    void write(const std::string& line);

private:
    std::mutex mutex_;
    std::string failure_;  // the first failed write's error
};

}  // namespace kpeer
