// Shared helpers of the end-to-end tests: a temporary machine with its own
// copy of kestrad, running programs on it, the service controller, a
// foreground agent, and the agent's logs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// $KESTRAD_BIN, the build directory; "" when unset.
std::string binDir();
fs::path kestradBinary();
fs::path kmachineBinary();

struct Outcome {
  int status = -1;  // exit status; -1 when it did not end in time or was killed
  std::string output;  // standard output and standard error
};

// Waits up to `limit` for `done`, testing it every 20 ms; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t freePort();
// A connection to 127.0.0.1:`port` from the local address `source`, or -1;
// a `limit` above zero bounds the wait for the connect (and for later sends).
int connectFrom(const std::string& source, std::uint16_t port,
                std::chrono::milliseconds limit = std::chrono::milliseconds(0));

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
// `n` bytes from a generator seeded with `seed`: the same bytes every run.
std::string randomBytes(std::size_t n, unsigned seed);

// The IPv4 addresses ("127.0.0.1", "0.0.0.0") on which some socket listens
// at `port`, from the kernel's socket table (no connection is made).
std::vector<std::string> listeningAddresses(std::uint16_t port);
bool listening(std::uint16_t port);
// Bytes waiting to go out on the established connections whose local port is
// `port` (the agent's end of its server connections), from the same table.
std::uint64_t sendQueueBytes(std::uint16_t port);

// Every agent binds the fixed local status port 127.0.0.1:1159. Returns once
// nothing listens there, waiting up to 30 s for an agent of an earlier test
// on its way out; raises at once, with one line that names the holder and
// what to do, when another program holds it (an agent of `make run`), and
// after the 30 s. The end-to-end tests' status clients would reach that
// agent instead of their own.
void requireStatusPortFree();

// The descriptors a process holds open, and a new limit on them (soft and
// hard) for a running process.
std::size_t openDescriptors(pid_t pid);
void limitDescriptors(pid_t pid, std::uint64_t limit);

// What /proc shows of a process.
struct Figures {
  long threads = 0;
  long mappings = 0;
  long residentKiB = 0;
};
Figures figuresOf(pid_t pid);
std::ostream& operator<<(std::ostream& out, const Figures& f);

// A sanitizer build keeps freed memory aside for a while: the programs
// started after this call keep little, so that their resident set shows what
// they hold.
void keepLittleFreedMemory();

// A program started in the background with its output in a file.
class Background {
 public:
  Background(pid_t pid, fs::path output) : pid_(pid), output_(std::move(output)) {}
  Background(Background&& other) noexcept;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();  // kills it when still running

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once it ended within `limit`, else -1.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends SIGTERM: the exit status once it ended within `limit`, else -1,
  // after killing it.
  int terminate(std::chrono::milliseconds limit);
  bool running();
  // The signal that ended it; 0 while it runs or when it exited.
  int endingSignal() const { return signal_; }
  std::string output() const { return readFile(output_); }

 private:
  pid_t pid_;
  fs::path output_;
  bool reaped_ = false;
  int status_ = -1;
  int signal_ = 0;
};

// Runs `step` every `interval` on a thread of its own until destroyed, or
// until `step` raises (the agent has ended the connection).
class Repeating {
 public:
  Repeating(std::chrono::milliseconds interval, std::function<void()> step);
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;
  ~Repeating();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A temporary directory holding a machine root (`kmachine init`) and a
// program directory with a copy of `kestrad`, whose configuration sets a free
// LocalPort.
class Machine {
 public:
  explicit Machine(const std::vector<std::string>& initOptions = {}, const fs::path& kestrad = kestradBinary());
  ~Machine();  // stops the service and removes everything
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path root() const { return dir_ / "machine"; }
  fs::path programDir() const { return dir_ / "prog"; }
  fs::path program() const { return programDir() / "kestrad"; }
  fs::path configFile() const { return programDir() / "config" / "kestrad.conf"; }
  fs::path logFile() const { return programDir() / "log" / "kestrad.log"; }
  std::uint16_t localPort() const { return localPort_; }

  // Replaces kestrad.conf (the LocalPort line is not added).
  void writeConfig(const std::string& text) const;

  // Runs a program on this machine (KESTRAD_MACHINE set) to its end.
  Outcome run(const std::vector<std::string>& argv, const fs::path& cwd = {},
              std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Starts a program on this machine and leaves it running.
  Background start(const std::vector<std::string>& argv, const fs::path& cwd = {}) const;
  Outcome kmachine(const std::vector<std::string>& args) const;
  // kestrad with these arguments, run from `cwd` (the program directory by default).
  Outcome kestrad(const std::vector<std::string>& args, const fs::path& cwd = {}) const;
  // kestrad in the foreground, left running; its output goes to `output`
  // (a file of its own by default).
  Background startConsole(const std::vector<std::string>& args = {}, const fs::path& output = {}) const;

  // The service "kestrad": installed by `kestrad -i` from the program directory.
  Outcome installService() const;
  Outcome svc(const std::vector<std::string>& args) const;  // kmachine svc <args>
  Outcome svcStart(const std::vector<std::string>& startArgs = {}) const;
  Outcome svcControl(std::uint32_t control) const;
  Outcome svcStop() const;
  bool serviceProcessRunning() const;
  // The statuses the service reported in this run, as `svc status` shows them.
  std::vector<std::string> serviceHistory() const;
  // What the service process wrote on its standard output and error.
  std::string serviceOutput() const;

  // The agent's log file.
  std::string log() const { return readFile(logFile()); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  fs::path dir_;
  std::uint16_t localPort_ = 0;
};

// The lines of a text that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

}  // namespace e2e
