// kmachine svc: the service controller.
//   svc start <name> [<arg>...]    starts the service's program with a control channel; returns
//                                  once it reported RUNNING (0) or failed (1), leaving it running
//   svc control <name> <n>         sends control n and shows the status reported for it
//   svc stop <name>                sends STOP and waits until the process has exited
//   svc status <name>              every status reported by the current run, and whether it runs;
//                                  a process that ended without reporting STOPPED is shown stopped
//                                  as the manager records it (exit=1067), then with its exit status
//   svc fail-report <name> <n> [<code>]   the service's n-th status report fails (code 6)
//
// `svc start` forks a supervisor that owns the channel, keeps the history in
// <root>/services/<name>/status.log, sends the service's output to output.log
// and answers later commands on the unix socket control.sock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/linux/host_files.h"
#include "platform/linux/linux_registry.h"
#include "platform/linux/linux_service.h"
#include "platform/linux/service_channel.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

namespace kmachine {
namespace {

namespace fs = std::filesystem;
using platform::channel::LineReader;

// ---- the program behind a service entry ----

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

// Splits a command line: words separated by blanks, double quotes group.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(cur);
  return words;
}

fs::path selfDirectory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fs::current_path();
  return fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path();
}

// The host program for a stored program path: ".exe" dropped, a drive path
// mapped into the machine, backslashes turned into slashes, a relative path
// taken beside kmachine, or else in the build's agent directory.
fs::path hostProgram(std::string path) {
  if (path.size() > 4) {
    std::string ext = path.substr(path.size() - 4);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".exe") path.resize(path.size() - 4);
  }
  if (path.size() >= 2 && path[1] == ':') return platform::files().hostPath(path);
  for (auto& c : path)
    if (c == '\\') c = '/';
  fs::path p(path);
  if (p.is_absolute()) return p;
  const fs::path beside = selfDirectory() / p;
  return fs::exists(beside) ? beside : selfDirectory().parent_path() / "agent" / p;
}

CommandLine serviceCommandLine(const std::string& name) {
  auto key = platform::registry().open(platform::serviceKeyPath(name), platform::KeyAccess::Query);
  if (!key) throw std::runtime_error("service " + name + " does not exist");
  auto image = (*key)->get("ImagePath");
  if (!image) throw std::runtime_error("service " + name + " has no ImagePath");
  auto words = splitCommandLine(image->text());
  if (words.empty()) throw std::runtime_error("service " + name + " has an empty ImagePath");
  CommandLine cl{hostProgram(words[0]).string(), {}};
  cl.args.assign(words.begin() + 1, words.end());
  return cl;
}

// ---- files of a service's run ----

struct RunFiles {
  explicit RunFiles(const std::string& name) : dir(platform::serviceRunDirectory(root(), name)) {}
  fs::path dir;
  fs::path socket() const { return dir / "control.sock"; }
  fs::path history() const { return dir / "status.log"; }
  fs::path output() const { return dir / "output.log"; }
  fs::path pid() const { return dir / "pid"; }
  fs::path faults() const { return dir / "fail-report"; }
};

sockaddr_un socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path)
    throw std::runtime_error("machine root too long for a control socket: " + path.string());
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

// A connection to the supervisor, or -1 when none runs.
int connectSupervisor(const RunFiles& files) {
  const sockaddr_un addr = socketAddress(files.socket());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- showing events ----

std::string stateName(platform::ServiceState s) {
  switch (s) {
    case platform::ServiceState::Stopped: return "STOPPED";
    case platform::ServiceState::StartPending: return "START_PENDING";
    case platform::ServiceState::Running: return "RUNNING";
  }
  return "STATE_" + std::to_string(static_cast<std::uint32_t>(s));
}

std::string describe(const std::string& line) {
  const auto m = platform::channel::parse(line);
  if (auto s = platform::channel::statusOf(m)) {
    std::ostringstream out;
    out << stateName(s->state) << " type=0x" << std::hex << s->type << " accepted=0x" << s->accepted << std::dec
        << " exit=" << s->exitCode << " service-exit=" << s->serviceExitCode << " checkpoint=" << s->checkpoint
        << " wait-hint=" << s->waitHint;
    return out.str();
  }
  if (m.verb == "EXIT") return "EXITED " + (m.words.empty() ? std::string("?") : m.words[0]);
  return line;
}

bool isState(const std::string& line, platform::ServiceState state) {
  auto s = platform::channel::statusOf(platform::channel::parse(line));
  return s && s->state == state;
}

bool isStatus(const std::string& line) {
  return platform::channel::statusOf(platform::channel::parse(line)).has_value();
}

// The STOPPED recorded for a process that ended without reporting it.
bool isRecordedStop(const std::string& line) {
  auto s = platform::channel::statusOf(platform::channel::parse(line));
  return s && s->state == platform::ServiceState::Stopped && s->exitCode == platform::err::ProcessAborted;
}

// A STOPPED that the service reported itself.
bool isReportedStop(const std::string& line) {
  return isState(line, platform::ServiceState::Stopped) && !isRecordedStop(line);
}

// ---- the supervisor ----

struct Client {
  int fd;
  bool untilExit;
};

class Supervisor {
 public:
  Supervisor(RunFiles files, std::string name, CommandLine cl, std::vector<std::string> startArgs, int startPipe)
      : files_(std::move(files)), name_(std::move(name)), cl_(std::move(cl)), startArgs_(std::move(startArgs)),
        startPipe_(startPipe) {}

  int run() {
    ::signal(SIGPIPE, SIG_IGN);
    detachStdio();
    listen_ = listenSocket();
    platform::host::replaceFile(files_.history(), "");
    int ch[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ch) != 0) return fail("socketpair failed");
    child_ = spawn(ch[1]);
    ::close(ch[1]);
    if (child_ < 0) return fail("fork failed");
    channel_ = ch[0];
    platform::host::replaceFile(files_.pid(), std::to_string(child_));
    std::vector<std::string> args{name_};
    args.insert(args.end(), startArgs_.begin(), startArgs_.end());
    platform::channel::writeAll(channel_, platform::channel::startLine(args));
    loop();
    finish();
    return 0;
  }

 private:
  int fail(const std::string& what) {
    event("FAILED " + what);
    return 1;
  }

  void detachStdio() {
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open((files_.dir / "supervisor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(log >= 0 ? log : null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    if (null > 2) ::close(null);
    if (log > 2) ::close(log);
  }

  int listenSocket() {
    const sockaddr_un addr = socketAddress(files_.socket());
    ::unlink(files_.socket().c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("cannot listen on " + files_.socket().string());
    return fd;
  }

  pid_t spawn(int serviceEnd) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int out = ::open(files_.output().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int inherited = ::dup(serviceEnd);  // without close-on-exec
    ::setenv(platform::channel::kEnvironmentVariable, std::to_string(inherited).c_str(), 1);
    ::setenv("KESTRAD_MACHINE", fs::absolute(root()).c_str(), 1);
    if (::chdir(root().c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(cl_.program.c_str())};
    for (auto& a : cl_.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(cl_.program.c_str(), argv.data());
    std::cerr << "kmachine: cannot run " << cl_.program << ": " << std::strerror(errno) << "\n";
    _exit(127);
  }

  void loop() {
    LineReader service(channel_);
    for (;;) {
      std::vector<pollfd> fds{{channel_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) {
        std::string line;
        LineReader::Outcome o;
        while ((o = service.next(line, 0)) == LineReader::Outcome::Line) event(line);
        if (o == LineReader::Outcome::Closed) return;
      }
      // A client that closed its end no longer waits.
      for (std::size_t i = fds.size(); i-- > 2;)
        if (fds[i].revents) dropClient(fds[i].fd);
      if (fds[1].revents) acceptClient();
    }
  }

  void acceptClient() {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    LineReader reader(fd);
    std::string line;
    if (reader.next(line, 2000) != LineReader::Outcome::Line) {
      ::close(fd);
      return;
    }
    const auto m = platform::channel::parse(line);
    const auto n = platform::channel::numberOf(m);
    if (m.verb == "CONTROL" && n) {
      clients_.push_back({fd, false});
      platform::channel::writeAll(channel_, platform::channel::controlLine(*n));
    } else if (m.verb == "STOP") {
      clients_.push_back({fd, true});
      platform::channel::writeAll(channel_, platform::channel::controlLine(platform::control::Stop));
    } else {
      ::close(fd);
    }
  }

  void dropClient(int fd) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->fd == fd) {
        ::close(fd);
        clients_.erase(it);
        return;
      }
  }

  // One event of the run: kept in the history and passed to whoever waits.
  void event(const std::string& line) {
    platform::host::appendFile(files_.history(), line + "\n");
    if (auto s = platform::channel::statusOf(platform::channel::parse(line))) last_ = *s;
    const bool final = line.compare(0, 5, "EXIT ") == 0 || line.compare(0, 7, "FAILED ") == 0;
    if (startPipe_ >= 0) {
      platform::channel::writeAll(startPipe_, line + "\n");
      // A recorded stop is followed by the process's exit status.
      if (final || !(isState(line, platform::ServiceState::StartPending) || isRecordedStop(line))) {
        ::close(startPipe_);
        startPipe_ = -1;
      }
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      platform::channel::writeAll(it->fd, line + "\n");
      if (final || !it->untilExit) {
        ::close(it->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void finish() {
    ::close(listen_);
    ::unlink(files_.socket().c_str());
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::unlink(files_.pid().c_str());
    platform::FileRegistryStore store(root());
    platform::finishPendingRemoval(store, name_);
    // The status follows the process: one that ended without reporting
    // STOPPED is stopped, as a process that terminated unexpectedly.
    if (last_.state != platform::ServiceState::Stopped) {
      platform::ServiceStatus stopped{last_.type, platform::ServiceState::Stopped, 0, platform::err::ProcessAborted,
                                      0, 0, 0};
      event(platform::channel::statusLine(stopped));
    }
    event("EXIT " + std::to_string(code));
    ::close(channel_);
  }

  RunFiles files_;
  std::string name_;
  CommandLine cl_;
  std::vector<std::string> startArgs_;
  int startPipe_;
  int listen_ = -1, channel_ = -1;
  pid_t child_ = -1;
  std::vector<Client> clients_;
  // The latest status, reported or (at the process's end) recorded.
  platform::ServiceStatus last_{0x10, platform::ServiceState::StartPending, 0, 0, 0, 0, 0};
};

// ---- the commands ----

// Prints the events a supervisor sends on `fd` until it closes; returns them.
std::vector<std::string> relay(int fd) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line, -1) == LineReader::Outcome::Line) {
    std::cout << describe(line) << std::endl;
    lines.push_back(line);
  }
  ::close(fd);
  return lines;
}

int start(const std::string& name, const Args& startArgs) {
  RunFiles files(name);
  fs::create_directories(files.dir);
  if (int fd = connectSupervisor(files); fd >= 0) {
    ::close(fd);
    throw std::runtime_error("service " + name + " is already running");
  }
  CommandLine cl = serviceCommandLine(name);
  if (::access(cl.program.c_str(), X_OK) != 0) throw std::runtime_error("cannot run " + cl.program);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::setsid();
    // A second fork: the supervisor is nobody's child to wait for.
    if (::fork() != 0) _exit(0);
    int rc = 1;
    try {
      rc = Supervisor(files, name, cl, startArgs, pipeFds[1]).run();
    } catch (const std::exception& e) {
      std::cerr << "kmachine supervisor: " << e.what() << "\n";
    }
    _exit(rc);
  }
  ::close(pipeFds[1]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  const auto lines = relay(pipeFds[0]);
  return !lines.empty() && isState(lines.back(), platform::ServiceState::Running) ? 0 : 1;
}

// Sends one request to the supervisor and relays what it answers.
std::vector<std::string> request(const std::string& name, const std::string& line) {
  int fd = connectSupervisor(RunFiles(name));
  if (fd < 0) throw std::runtime_error("service " + name + " is not running");
  platform::channel::writeAll(fd, line + "\n");
  return relay(fd);
}

int control(const std::string& name, const std::string& code) {
  const auto lines = request(name, "CONTROL " + code);
  return !lines.empty() && isStatus(lines.back()) && !isRecordedStop(lines.back()) ? 0 : 1;
}

int stop(const std::string& name) {
  bool stopped = false;
  for (const auto& line : request(name, "STOP")) stopped = stopped || isReportedStop(line);
  return stopped ? 0 : 1;
}

int status(const std::string& name) {
  RunFiles files(name);
  auto history = platform::host::readFile(files.history());
  if (history) {
    std::istringstream in(*history);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) std::cout << describe(line) << "\n";
  }
  if (platform::serviceProcessRunning(root(), name)) {
    auto pid = platform::host::readFile(files.pid());
    std::cout << "process: running (pid " << (pid ? *pid : "?") << ")\n";
  } else {
    std::cout << "process: not running\n";
  }
  return 0;
}

int failReport(const std::string& name, const Args& args) {
  const Args a = Options(args, {}).positional(1, 2, "svc fail-report <name> <n> [<code>]");
  const std::uint64_t n = parseNumber(a[0]);
  const std::uint64_t code = a.size() > 1 ? parseNumber(a[1]) : 6;
  RunFiles files(name);
  fs::create_directories(files.dir);
  auto s = platform::host::appendFile(files.faults(), std::to_string(n) + " " + std::to_string(code) + "\n");
  if (!s) throw std::runtime_error("cannot write " + files.faults().string());
  return 0;
}

int svc(const Args& args) {
  if (args.empty()) throw UsageError("missing command: svc start|control|stop|status|fail-report <name> ...");
  const std::string& verb = args[0];
  if (verb != "start" && verb != "control" && verb != "stop" && verb != "status" && verb != "fail-report")
    throw UsageError("unknown svc command " + verb);
  if (args.size() < 2) throw UsageError("missing the service name: svc " + verb + " <name> ...");
  const std::string& name = args[1];
  const Args rest(args.begin() + 2, args.end());
  if (verb == "start") return start(name, rest);  // the rest is the service's own arguments
  if (verb == "fail-report") return failReport(name, rest);
  const Options o(rest, {});
  if (verb == "control") {
    const std::string code = o.positional(1, 1, "svc control <name> <n>")[0];
    parseNumber(code);
    return control(name, code);
  }
  o.positional(0, 0, "svc stop|status <name>");
  return verb == "stop" ? stop(name) : status(name);
}

Registration registration(
    "svc", "svc start <name> [args] | control <name> <n> | stop <name> | status <name> | fail-report <name> <n> [code]\n"
    "      (start passes [args] to the service; fail-report: the n-th status report fails with code, default 6)",
    svc);

}  // namespace
}  // namespace kmachine
