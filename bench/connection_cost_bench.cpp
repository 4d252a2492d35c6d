// What a connection costs a given kestrad, by the first messages its peer
// sends, and what a flood of first messages does to it: the agent runs on a
// throw-away machine and is measured from outside (its CPU clock, /proc).
//
//   connection_cost_bench KESTRAD [--build DIR] [--connections N] [--flood MESSAGE]
//       [--sources A] [--rate R] [--seconds T] [--quiet Q] [--stop-after S]
//       [--ip-auth] [--no-shapes] [--no-flood] [--flooders F] [--try-wait W] [--agent-cpus LIST]
//
// --build is the build whose kmachine makes the machine (default: the one
// this program is in). Shapes, N connections each, one at a time, each from
// the next of 127.0.0.2-200 (the allowed server's from 127.0.0.1): silent,
// closed at the agent's first bytes; a greeting (PROT_VERSION and
// PROT_SERVER_PARAMETER 0), closed at the agent's answer; a greeting and an
// unknown public key, closed at the agent's reply; a whole session of the
// allowed server. Each peer ends its side and waits for the agent's close,
// so that the agent's work for it is over before the next. Flood: R
// connections a second for T seconds from A addresses (127.0.0.2 on), while
// the allowed server tries a session with an echo every second; then Q
// seconds without the flood; then the flood again and a SIGTERM S seconds
// into it. F threads (1) share the flood's rate. Each of the allowed server's tries waits at most W seconds (5);
// their times to the connection, to the agent's first bytes (its connection
// thread has begun) and to the echo are printed with the agent's CPU during
// the flood. --agent-cpus pins every thread of the agent to LIST (such as
// 0,1 or 0-1); run the bench itself on other processors. Each flood connection sends MESSAGE, one of the attackers' first
// messages (Silent, Greeting: the default, GreetingThenClose,
// GreetingThenKey). Targets are printed beside the figures; none fails the
// run.
#include "e2e/attackers.h"
#include "e2e/e2e_support.h"

#include "peer/bytes.h"
#include "peer/client.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/requests.h"
#include "peer/server_keys.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path kestrad;
  fs::path build;
  int connections = 300;
  e2e::FirstMessage floodMessage = e2e::FirstMessage::Greeting;
  int sources = 199;
  int rate = 200;
  int seconds = 10;
  int quiet = 5;
  int stopAfter = 5;
  bool ipAuthentication = false;
  bool shapes = true;
  bool flood = true;
  int flooders = 1;
  int tryWait = 5;
  std::optional<cpu_set_t> agentCpus;
};

[[noreturn]] void usage(const std::string& error) {
  if (!error.empty()) std::cerr << "connection_cost_bench: " << error << "\n";
  (error.empty() ? std::cout : std::cerr)
            << "usage: connection_cost_bench KESTRAD [--build DIR] [--connections N] [--flood MESSAGE] [--sources A]\n"
            << "           [--rate R] [--seconds T] [--quiet Q] [--stop-after S] [--ip-auth] [--no-shapes] [--no-flood]\n"
            << "           [--flooders F] [--try-wait W] [--agent-cpus LIST]\n"
            << "MESSAGE: Silent, Greeting (the default), GreetingThenClose or GreetingThenKey\n";
  std::exit(error.empty() ? 0 : 2);
}

e2e::FirstMessage firstMessage(const char* name) {
  using e2e::FirstMessage;
  for (const FirstMessage m : {FirstMessage::Silent, FirstMessage::Greeting, FirstMessage::GreetingThenClose,
                               FirstMessage::GreetingThenKey})
    if (name && e2e::nameOf(m) == name) return m;
  usage("no first message '" + std::string(name ? name : "") + "'");
}

int positive(const std::string& name, const char* text) {
  char* end = nullptr;
  const long value = text ? std::strtol(text, &end, 10) : 0;
  if (!text || *end || value < 1 || value > 1000000) usage(name + " wants a whole number from 1");
  return static_cast<int>(value);
}

// The processors of a list such as "0,1" or "0-3".
cpu_set_t cpuList(const char* text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text ? text : "");
  for (std::string part; std::getline(in, part, ',');) {
    int first = -1, last = -1;
    const int fields = std::sscanf(part.c_str(), "%d-%d", &first, &last);
    if (fields == 1) last = first;
    if (fields < 1 || first < 0 || last < first || last >= CPU_SETSIZE)
      usage("--agent-cpus wants a list such as 0,1 or 0-1");
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) usage("--agent-cpus wants a list such as 0,1 or 0-1");
  return set;
}

// Every thread of `pid` on `cpus`; those it starts later inherit them.
void pin(pid_t pid, const cpu_set_t& cpus) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus) != 0)
      throw std::runtime_error("cannot pin the agent's threads: " + std::string(std::strerror(errno)));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--build" && next) o.build = argv[++i];
    else if (a == "--connections") o.connections = positive(a, next), ++i;
    else if (a == "--flood") o.floodMessage = firstMessage(next), ++i;
    else if (a == "--sources") o.sources = positive(a, next), ++i;
    else if (a == "--rate") o.rate = positive(a, next), ++i;
    else if (a == "--seconds") o.seconds = positive(a, next), ++i;
    else if (a == "--quiet") o.quiet = positive(a, next), ++i;
    else if (a == "--stop-after") o.stopAfter = positive(a, next), ++i;
    else if (a == "--ip-auth") o.ipAuthentication = true;
    else if (a == "--no-shapes") o.shapes = false;
    else if (a == "--no-flood") o.flood = false;
    else if (a == "--flooders") o.flooders = positive(a, next), ++i;
    else if (a == "--try-wait") o.tryWait = positive(a, next), ++i;
    else if (a == "--agent-cpus") o.agentCpus = cpuList(next), ++i;
    else if (a == "-h" || a == "--help") usage("");
    else if (a.rfind("--", 0) != 0 && o.kestrad.empty()) o.kestrad = a;
    else usage("unknown argument '" + a + "'");
  }
  if (o.kestrad.empty()) usage("which kestrad?");
  if (!fs::is_regular_file(o.kestrad)) usage(o.kestrad.string() + " is not a file");
  if (o.sources > 199) usage("--sources is at most 199 (127.0.0.2-200)");
  if (o.flooders > o.rate) usage("--flooders is at most the --rate");
  if (o.build.empty()) o.build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  return o;
}

// The addresses the shapes' peers and the floods come from, in turn.
const std::vector<std::string>& otherSources() {
  static const std::vector<std::string> sources = e2e::sourcesFrom(2, 200);
  return sources;
}
const std::string& otherSource(std::size_t i) { return otherSources()[i % otherSources().size()]; }

// The first three fields of /proc/loadavg.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// The agent's process as the system accounts for it.
class Probe {
 public:
  explicit Probe(pid_t pid) : pid_(pid) {
    if (::clock_getcpuclockid(pid, &clock_) != 0) throw std::runtime_error("no CPU clock for the agent");
  }
  // CPU time of every thread, those ended included, in microseconds.
  double cpuMicros() const {
    timespec t{};
    if (::clock_gettime(clock_, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }
  e2e::Figures figures() const { return e2e::figuresOf(pid_); }
  long threads() const { return figures().threads; }
  long rssKiB() const { return figures().residentKiB; }
  // The peak resident set since the last reset.
  long peakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
  void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  // 0 once the process has gone.
  long descriptors() const {
    try {
      return static_cast<long>(e2e::openDescriptors(pid_));
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  pid_t pid_;
  clockid_t clock_{};
};

struct Peaks {
  long threads = 0;
  long descriptors = 0;
  long rssKiB = 0;
};

// The agent's threads, resident set and descriptors, every 20 ms on a thread of its own;
// take() hands over the highest since the last take.
class Sampler {
 public:
  explicit Sampler(const Probe& probe) : probe_(probe), thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Peaks take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Peaks out = peaks_;
    peaks_ = {};
    return out;
  }

 private:
  void run() {
    for (int i = 0; !stop_; ++i) {
      const e2e::Figures now = probe_.figures();
      // Counting thousands of descriptors is slow: every fifth sample.
      const long descriptors = i % 5 == 0 ? probe_.descriptors() : 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peaks_.threads = std::max(peaks_.threads, now.threads);
        peaks_.rssKiB = std::max(peaks_.rssKiB, now.residentKiB);
        peaks_.descriptors = std::max(peaks_.descriptors, descriptors);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const Probe& probe_;
  std::mutex mutex_;
  Peaks peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lines the agent has written on its standard output so far.
class LineCounter {
 public:
  explicit LineCounter(fs::path file) : file_(std::move(file)) {}
  long count() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(offset_);
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      lines_ += std::count(chunk, chunk + in.gcount(), '\n');
      offset_ += in.gcount();
    }
    return lines_;
  }

 private:
  fs::path file_;
  std::streamoff offset_ = 0;
  long lines_ = 0;
};

// A connection from a source address of its own, read code by code.
class RawPeer {
 public:
  RawPeer(const std::string& source, std::uint16_t port) : fd_(e2e::connectFrom(source, port, 5s)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void send(const peer::Bytes& bytes) const {
    if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The agent's next code after its log records, its argument read with it;
  // 0 at the end of the stream or after 5 s without bytes.
  std::uint32_t readCode() {
    for (;;) {
      std::uint32_t code = 0;
      if (!take(4, &code)) return 0;
      if (code == peer::PROT_LOG_ERROR || code == peer::PROT_LOG_WARN || code == peer::PROT_LOG_INFO) {
        std::uint32_t length = 0;
        if (!take(4, &length) || length > 65536 || !take(length, nullptr)) return 0;
        continue;
      }
      if ((code == peer::PROT_VERSION || code == peer::PROT_SERVER_PARAMETER) && !take(4, nullptr)) return 0;
      return code;
    }
  }
  // The first code that is not one of `skipped`.
  std::uint32_t readCodeAfter(const std::vector<std::uint32_t>& skipped) {
    std::uint32_t code = 0;
    do code = readCode();
    while (code != 0 && std::find(skipped.begin(), skipped.end(), code) != skipped.end());
    return code;
  }
  // Ends this side and reads until the agent closes (at most 5 s).
  void finish() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    while (fill()) buffer_.clear();
  }

 private:
  // The next `n` bytes, as a big-endian number into `value` when given.
  bool take(std::size_t n, std::uint32_t* value) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    if (value) *value = peer::getU32(reinterpret_cast<const unsigned char*>(buffer_.data()));
    buffer_.erase(0, n);
    return true;
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, 5000) != 1) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// How far one session of the allowed server got, in seconds from its start:
// connected, the agent's first bytes there (its connection thread has
// begun), the session done; empty where it did not get so far.
struct SessionTimes {
  std::optional<double> connected, firstBytes, done;
};

// One session of the allowed server from 127.0.0.1, with an echo when asked.
SessionTimes timedSession(std::uint16_t port, const peer::ServerKeys& keys, bool echo,
                          std::chrono::milliseconds timeout) {
  SessionTimes times;
  const auto start = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  try {
    peer::Client c(port, keys, "127.0.0.1", timeout);
    times.connected = since();
    if (!c.connection().readable(timeout)) return times;
    times.firstBytes = since();
    if (c.authenticate() != peer::HandshakeOutcome::SessionUp) return times;
    if (echo && peer::echo(c.session()) != peer::PROT_ECHO_REPLY) return times;
    c.session().finish();
    c.connection().expectClosed();
    times.done = since();
  } catch (const peer::Error&) {
  }
  return times;
}

// True when the session went through.
bool serverSession(std::uint16_t port, const peer::ServerKeys& keys, bool echo,
                   std::chrono::milliseconds timeout = 10s) {
  return timedSession(port, keys, echo, timeout).done.has_value();
}

// "n of N; min / median / 90th / max" of the times some of `tries` got to.
std::string spread(const std::vector<SessionTimes>& tries, std::optional<double> SessionTimes::*step) {
  std::vector<double> times;
  for (const SessionTimes& t : tries)
    if (t.*step) times.push_back(*(t.*step));
  char text[160];
  std::snprintf(text, sizeof text, "%3zu of %zu", times.size(), tries.size());
  if (times.empty()) return text;
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
  const std::size_t n = std::strlen(text);
  std::snprintf(text + n, sizeof text - n, "; %.3f / %.3f / %.3f / %.3f s", times.front(), at(0.5), at(0.9),
                times.back());
  return text;
}

// A session with an echo of the allowed server every second, on a thread of
// its own; each try waits at most `wait` for each step of the agent.
class EchoTries {
 public:
  EchoTries(std::uint16_t port, const peer::ServerKeys& keys, std::chrono::seconds wait)
      : thread_([this, port, &keys, wait] {
          for (auto next = Clock::now(); !stop_; next += 1s) {
            const SessionTimes times = timedSession(port, keys, true, wait);
            {
              std::lock_guard<std::mutex> lock(mutex_);
              tries_.push_back(times);
            }
            std::this_thread::sleep_until(next + 1s);
          }
        }) {}
  ~EchoTries() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const std::vector<SessionTimes>& tries() const { return tries_; }

 private:
  std::mutex mutex_;
  std::vector<SessionTimes> tries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A flood from `count` threads, each at its share of `perSecond`.
class Floods {
 public:
  Floods(int count, std::uint16_t port, const std::vector<std::string>& sources, int perSecond,
         e2e::FirstMessage message) {
    for (int i = 0; i < count; ++i)
      floods_.push_back(std::make_unique<e2e::Flood>(port, sources, perSecond / count, message));
  }
  long opened() const {
    long n = 0;
    for (const auto& f : floods_) n += f->opened();
    return n;
  }

 private:
  std::vector<std::unique_ptr<e2e::Flood>> floods_;
};

struct Shape {
  const char* name;
  // One connection, number `i`; true when the agent answered as expected.
  std::function<bool(std::size_t i)> connect;
};

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options), machine_({}, options.kestrad) {}

  void run() {
    start();
    if (options_.shapes) shapes();
    if (options_.flood) flood();
    stop();
  }

 private:
  void start() {
    const fs::path config = machine_.programDir() / "config";
    fs::create_directories(machine_.programDir() / "db" / "backup.allow");
    keys_.writeAllowFile((config / "server.allow").string(), options_.ipAuthentication ? "127.0.0.1" : "bench");
    if (options_.ipAuthentication)
      std::ofstream(machine_.configFile(), std::ios::app) << "IPAuthentication = true\n";
    output_ = machine_.dir() / "agent.out";
    agent_.emplace(machine_.startConsole({}, output_));
    if (!e2e::waitUntil([&] { return e2e::listening(machine_.localPort()) || !agent_->running(); }, 30s) ||
        !agent_->running())
      throw std::runtime_error("the agent did not start: " + agent_->output());
    if (options_.agentCpus) pin(agent_->pid(), *options_.agentCpus);
    probe_.emplace(agent_->pid());
    // Its keys are made and 127.0.0.1 has proved its key.
    if (!serverSession(machine_.localPort(), keys_, true, 60s))
      throw std::runtime_error("the first session failed: " + agent_->output());
    std::this_thread::sleep_for(1s);
    baselineThreads_ = probe_->threads();
    const double before = probe_->cpuMicros();
    std::this_thread::sleep_for(1s);
    idlePerSecond_ = probe_->cpuMicros() - before;
    sampler_.emplace(*probe_);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    std::printf("kestrad %s, %u cores, load average %s, descriptor limit %lu\n", options_.kestrad.c_str(),
                std::thread::hardware_concurrency(), loadAverage().c_str(), static_cast<unsigned long>(files.rlim_cur));
    std::printf("agent at rest: %ld threads, %.1f MiB resident, %.0f us CPU a second (taken off the figures)\n",
                baselineThreads_, mib(probe_->rssKiB()), idlePerSecond_);
  }

  // Until the agent is back to its threads at rest (at most 3 s).
  void settle() const {
    e2e::waitUntil([&] { return probe_->threads() <= baselineThreads_; }, 3s);
    std::this_thread::sleep_for(50ms);
  }

  void shapes() {
    const std::uint16_t port = machine_.localPort();
    const peer::Bytes hello = e2e::bytesOf(e2e::FirstMessage::Greeting);
    const peer::Bytes helloAndKey = e2e::bytesOf(e2e::FirstMessage::GreetingThenKey);
    const std::vector<Shape> shapes{
        {"silent, closed at the agent's first bytes",
         [&](std::size_t i) {
           RawPeer p(otherSource(i), port);
           const bool answered = p.readCode() != 0;
           p.finish();
           return answered;
         }},
        {"greeting, closed at the agent's answer",
         [&](std::size_t i) {
           RawPeer p(otherSource(i), port);
           p.send(hello);
           const bool answered = p.readCodeAfter({peer::PROT_VERSION, peer::PROT_SERVER_PARAMETER}) != 0;
           p.finish();
           return answered;
         }},
        {"greeting and an unknown key, closed at the reply",
         [&](std::size_t i) {
           RawPeer p(otherSource(i), port);
           p.send(helloAndKey);
           const bool rejected = p.readCodeAfter({peer::PROT_VERSION, peer::PROT_SERVER_PARAMETER,
                                                  peer::PROT_GET_PUBLIC_KEY}) == peer::PROT_REJECTED;
           p.finish();
           return rejected;
         }},
        {"whole session of the allowed server",
         [&](std::size_t) { return serverSession(port, keys_, false); }},
    };
    std::printf("\n%d connections of each shape, one at a time:\n", options_.connections);
    std::printf("  %-50s %14s %12s %9s %s\n", "shape", "agent CPU/conn", "peak RSS", "threads", "unanswered");
    for (const Shape& shape : shapes) {
      settle();
      probe_->resetPeak();
      sampler_->take();
      const double cpu = probe_->cpuMicros();
      const auto started = Clock::now();
      int unanswered = 0;
      for (int i = 0; i < options_.connections; ++i)
        if (!shape.connect(static_cast<std::size_t>(i))) ++unanswered;
      settle();
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const double used = probe_->cpuMicros() - cpu - idlePerSecond_ * seconds;
      const Peaks peaks = sampler_->take();
      std::printf("  %-50s %11.0f us %8.1f MiB %9ld %d\n", shape.name, used / options_.connections,
                  mib(probe_->peakKiB()), peaks.threads, unanswered);
    }
  }

  void flood() {
    const std::uint16_t port = machine_.localPort();
    LineCounter lines(output_);
    const std::vector<std::string> sources = e2e::sourcesFrom(2, 1 + options_.sources);
    const std::string from = sources.size() == 1 ? sources.front() : sources.front() + " to " + sources.back();
    std::printf("\nflood: %s from %s, %d a second for %d s; a session with an echo from 127.0.0.1 every "
                "second\n",
                e2e::nameOf(options_.floodMessage).c_str(), from.c_str(), options_.rate, options_.seconds);
    settle();
    const long restKiB = probe_->rssKiB();
    probe_->resetPeak();
    sampler_->take();
    const long linesBefore = lines.count();
    std::optional<Floods> flood(std::in_place, options_.flooders, port, sources, options_.rate, options_.floodMessage);
    const double cpuBefore = probe_->cpuMicros();
    const auto floodStart = Clock::now();
    EchoTries echoes(port, keys_, std::chrono::seconds(options_.tryWait));
    long mostLines = 0, last = linesBefore;
    for (int s = 0; s < options_.seconds; ++s) {
      std::this_thread::sleep_for(1s);
      const long now = lines.count();
      mostLines = std::max(mostLines, now - last);
      last = now;
    }
    const long opened = flood->opened();
    flood.reset();
    const double cores = (probe_->cpuMicros() - cpuBefore) /
                         std::chrono::duration<double, std::micro>(Clock::now() - floodStart).count();
    const long linesDuring = last - linesBefore;
    const Peaks peaks = sampler_->take();
    const long peakKiB = std::max(probe_->peakKiB(), peaks.rssKiB);
    // A try under way when the flood ended still counts.
    echoes.stop();
    std::printf("  connections opened %ld\n", opened);
    const std::vector<SessionTimes>& tries = echoes.tries();
    std::printf("  echoes served      %s   (target: all)\n", spread(tries, &SessionTimes::done).c_str());
    std::printf("    connected        %s\n", spread(tries, &SessionTimes::connected).c_str());
    std::printf("    agent's 1st byte %s\n", spread(tries, &SessionTimes::firstBytes).c_str());
    std::printf("  agent CPU          %.2f cores\n", cores);
    std::printf("  peak threads       %ld   (target: the 64 places, the sessions and a handful)\n", peaks.threads);
    std::printf("  peak descriptors   %ld\n", peaks.descriptors);
    std::printf("  peak RSS           %.1f MiB   (target <= 64 MiB)\n", mib(peakKiB));
    std::printf("  log lines          %.1f a second, at most %ld in one second   (target: a few a second)\n",
                static_cast<double>(linesDuring) / options_.seconds, mostLines);

    const long linesAfter = lines.count();
    std::this_thread::sleep_for(std::chrono::seconds(options_.quiet));
    std::printf("  %d s after the flood: %ld threads, %ld descriptors, RSS %.1f MiB (%.1f MiB before the flood; "
                "target: memory given back), %.1f log lines a second\n",
                options_.quiet, probe_->threads(), probe_->descriptors(), mib(probe_->rssKiB()), mib(restKiB),
                static_cast<double>(lines.count() - linesAfter) / options_.quiet);

    const Floods again(options_.flooders, port, sources, options_.rate, options_.floodMessage);
    std::this_thread::sleep_for(std::chrono::seconds(options_.stopAfter));
    const long threads = probe_->threads();
    const auto signalled = Clock::now();
    const int status = agent_->terminate(60s);
    const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    if (status == -1)
      std::printf("  SIGTERM %d s into the flood again (%ld threads): not stopped in 60 s, killed   (target <= 10 s)\n",
                  options_.stopAfter, threads);
    else
      std::printf("  SIGTERM %d s into the flood again (%ld threads): stopped in %.1f s, exit status %d   "
                  "(target <= 10 s)\n",
                  options_.stopAfter, threads, took, status);
  }

  void stop() {
    sampler_.reset();
    if (agent_->running()) agent_->terminate(60s);
  }

  const Options& options_;
  const peer::ServerKeys keys_ = peer::ServerKeys::generate();
  e2e::Machine machine_;
  fs::path output_;
  std::optional<e2e::Background> agent_;
  std::optional<Probe> probe_;
  std::optional<Sampler> sampler_;
  long baselineThreads_ = 0;
  double idlePerSecond_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // The flood holds thousands of connections; the agent inherits the limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::setenv("KESTRAD_BIN", options.build.c_str(), 1);
  try {
    Bench(options).run();
  } catch (const std::exception& e) {
    std::cerr << "connection_cost_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
