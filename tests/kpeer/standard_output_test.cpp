// kpeer's standard output: lines from many threads go out whole and in
// each thread's order; after a failed write nothing more goes out.
#include "peer/cli/standard_output.h"
#include "peer/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Descriptor 1 on `path` while it lives (gtest's own output waits).
class DescriptorOneOn {
 public:
  // Flushing first sends text still buffered for the old descriptor 1 there, not into the file.
  explicit DescriptorOneOn(const std::string& path) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    to(path);
  }
  ~DescriptorOneOn() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // Truncates or creates path and points descriptor 1 at it. It can be called again while
  // redirected, as the second test does between writes.
  void to(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }

 private:
  int saved_;
};

std::string temporaryFile(const std::string& name) {
  // The process id keeps concurrent test processes from sharing a file.
  return testing::TempDir() + "kpeer-" + name + "-" + std::to_string(::getpid());
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(KpeerOutputLines, LinesOfManyThreadsGoOutWholeInEachThreadsOrder) {
  constexpr int kThreads = 4, kLines = 3000;
  // Some lines longer than the buffer, which goes out in parts for them.
  const auto line = [](int thread, int n) {
    // When n is a multiple of 500 (n = 0 included), the line carries 6000 x's; otherwise it
    // carries n mod 37, so n = 37 carries none.
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + " " +
           std::string(n % 500 == 0 ? 6000 : n % 37, 'x');
  };
  const std::string file = temporaryFile("lines");
  {
    // Declared first, so it is destroyed last: lines and output finish before descriptor 1 is
    // restored, and the file is read only after the scope closes.
    DescriptorOneOn redirected(file);
    kpeer::CheckedStandardOutput output;
    kpeer::OutputLines lines;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) lines.write(line(t, n));
      });
    for (auto& t : threads) t.join();
  }
  std::istringstream written(contentOf(file));
  std::vector<int> next(kThreads, 0);
  int wrong = 0;
  // A line counts as right only if it is exactly the next line expected from its thread. A split,
  // merged or out-of-order line adds to wrong and does not advance that thread's counter.
  for (std::string text; std::getline(written, text);) {
    int thread = -1, n = -1;
    std::sscanf(text.c_str(), "thread %d line %d", &thread, &n);
    const bool expected = thread >= 0 && thread < kThreads && text == line(thread, next[thread]);
    wrong += !expected;
    if (expected) ++next[thread];
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  std::remove(file.c_str());
}

TEST(KpeerOutputLines, AfterAFailedWriteNothingMoreGoesOut) {
  const std::string file = temporaryFile("after");
  std::vector<std::string> errors;
  {
    // Every write to /dev/full fails with "No space left on device".
    DescriptorOneOn redirected("/dev/full");
    kpeer::CheckedStandardOutput output;
    kpeer::OutputLines lines;
    for (const char* text : {"first", "second"}) {
      try {
        lines.write(text);
        errors.push_back("");
      } catch (const peer::Error& e) {
        errors.push_back(e.what());
      }
      // The next line would have room.
      redirected.to(file);
    }
  }
  const std::string full = "cannot write to standard output: No space left on device";
  // The second write fails with the same error even though descriptor 1 then points at a file with
  // room, and nothing reaches that file.
  EXPECT_EQ(errors, std::vector<std::string>({full, full}));
  EXPECT_EQ(contentOf(file), "");
  std::remove(file.c_str());
}

}  // namespace
