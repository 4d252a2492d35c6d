// The progress line on a terminal: a line written to standard error or
// standard output while it is open starts on a line of its own.
#include "peer/cli/progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Descriptor 2 on a new terminal while it lives; what reaches the terminal
// is read from its other side.
class ErrorsOnTerminal {
 public:
  ErrorsOnTerminal() : saved_(::dup(STDERR_FILENO)), master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int terminal = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios raw = {};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    ::dup2(terminal, STDERR_FILENO);
    ::close(terminal);
  }
  ~ErrorsOnTerminal() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }
  bool open() const { return master_ >= 0 && ::isatty(STDERR_FILENO) == 1; }
  // What reached the terminal so far.
  std::string written() const {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    char bytes[4096];
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master_, bytes, sizeof bytes);
      if (n <= 0) break;
      out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int saved_;
  int master_;
};

TEST(KpeerProgressLine, AnotherLineOnTheTerminalEndsTheProgressLineFirst) {
  ErrorsOnTerminal terminal;
  if (!terminal.open()) GTEST_SKIP() << "no terminal can be opened here";
  const kpeer::ErrorsBesideProgress errors;
  {
    kpeer::ProgressLine line;
    ASSERT_TRUE(line.terminal());
    line.draw("backup: 24%");
    EXPECT_TRUE(kpeer::progressLineOpen());
    std::cerr << "agent ERROR: " << "gone" << "\n";
    EXPECT_EQ(terminal.written(), "\rbackup: 24%\033[K\nagent ERROR: gone\n");
    line.draw("backup: 25%");
    kpeer::besideProgress([] { ASSERT_EQ(::write(STDERR_FILENO, "standard output's line\n", 23), 23); });
    EXPECT_EQ(terminal.written(), "\rbackup: 25%\033[K\nstandard output's line\n");
    line.draw("backup: 26%");
  }
  // A line that goes away ends itself.
  EXPECT_FALSE(kpeer::progressLineOpen());
  EXPECT_EQ(terminal.written(), "\rbackup: 26%\033[K\n");
}

}  // namespace
