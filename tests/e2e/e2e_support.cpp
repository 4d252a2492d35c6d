/*
 * Runs programs for the end-to-end tests and reads what the kernel shows of them through /proc.
 * spawn forks a child and execs it with KESTRAD_MACHINE set and its output in a file. Background
 * owns that child: running() reaps it with WNOHANG and caches the outcome, and wait, terminate and
 * the destructor all rely on that cache. Machine first requires the status port to be free. It
 * then creates a mkdtemp directory, runs `kmachine init`, links or copies kestrad, picks a free
 * port and writes it as LocalPort. Every later run or start goes through spawn on that root, and
 * the destructor stops the service before deleting the directory.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// The fixed port every agent listens on; requireStatusPortFree waits for it.
constexpr std::uint16_t agentStatusPort = 1159;

// Starts argv with its output in `output`; the child gets KESTRAD_MACHINE=root.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& root, const fs::path& cwd,
            const fs::path& output) {
  // Only the child goes past the `pid > 0` return.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  // Status 126 tells the parent that the child's setup failed before exec.
  if (out < 0 || null < 0) _exit(126);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::setenv("KESTRAD_MACHINE", root.c_str(), 1);
  ::unsetenv("KESTRAD_SERVICE_CHANNEL");
  // A failed chdir also gives 126.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  // execv takes non-const pointers. The strings stay alive because `argv` outlives the exec call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  // Reached only when execv fails.
  _exit(127);
}

fs::path uniqueOutput(const fs::path& dir) {
  // The counter is shared by every Machine in the process, so names such as out-1.txt, out-2.txt
  // never repeat within one directory.
  static int counter = 0;
  return dir / ("out-" + std::to_string(++counter) + ".txt");
}

}  // namespace

std::string binDir() {
  const char* bin = std::getenv("KESTRAD_BIN");
  return bin && *bin ? bin : "";
}

fs::path kestradBinary() { return fs::path(binDir()) / "agent" / "kestrad"; }
fs::path kmachineBinary() { return fs::path(binDir()) / "tools" / "kmachine"; }

// `done` is tested before the deadline, so a condition that already holds returns true even with a
// zero limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A port below the kernel's ephemeral range (32768 and up here), so that no
// other test's outgoing connection can take it between this check and the
// agent's bind.
std::uint16_t freePort() {
  // Seeded once per process, so successive calls draw different ports.
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // When no socket can be made, the search stops and the call throws below.
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    // The socket is closed right away. This only shows the port was free at this moment.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

int connectFrom(const std::string& source, std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (limit.count() > 0) {
    // Splits milliseconds into a timeval: 1500 ms gives 1 s and 500000 µs.
    const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in agent{};
  agent.sin_family = AF_INET;
  agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  agent.sin_port = htons(port);
  // connect is attempted only after the bind succeeds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> listeningAddresses(std::uint16_t port) {
  // Only the IPv4 table is read, so IPv6 listeners are not reported.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  std::vector<std::string> out;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    unsigned address = 0, localPort = 0;
    if (state != "0A" || std::sscanf(local.c_str(), "%8X:%4X", &address, &localPort) != 2 ||
        localPort != port)
      continue;
    in_addr a{};
    // The table's word is the address's bytes as read in host order, so storing it back gives the
    // bytes in network order.
    a.s_addr = address;  // the table shows the address in memory order
    out.push_back(::inet_ntoa(a));
  }
  return out;
}

bool listening(std::uint16_t port) { return !listeningAddresses(port).empty(); }

std::uint64_t sendQueueBytes(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  std::uint64_t total = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    unsigned address = 0, localPort = 0;
    unsigned long sendQueue = 0, receiveQueue = 0;
    // 01 is the established state. The queues field is hex send:receive.
    if (state != "01" || std::sscanf(local.c_str(), "%8X:%4X", &address, &localPort) != 2 ||
        localPort != port || std::sscanf(queues.c_str(), "%lX:%lX", &sendQueue, &receiveQueue) != 2)
      continue;
    // Sums over every established connection whose local port matches.
    total += sendQueue;
  }
  return total;
}

namespace {

// An address as /proc/net/tcp and tcp6 print it: each 32-bit word of it in
// host order, as 8 hex digits.
std::string procAddress(int family, const char* text) {
  unsigned char bytes[16] = {};
  ::inet_pton(family, text, bytes);
  std::string out;
  // IPv4 gives one word and IPv6 gives four.
  for (std::size_t at = 0; at < (family == AF_INET ? 4u : 16u); at += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes + at, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  return out;
}

// The inodes of the sockets listening at `port` on an address that takes
// 127.0.0.1:`port` (127.0.0.1 and any address, IPv4 or IPv6).
std::vector<std::string> listeningInodes(std::uint16_t port) {
  // Built once. The IPv4-mapped IPv6 forms cover dual-stack sockets that also accept 127.0.0.1.
  static const std::vector<std::string> taking = {
      procAddress(AF_INET, "127.0.0.1"), procAddress(AF_INET, "0.0.0.0"), procAddress(AF_INET6, "::"),
      procAddress(AF_INET6, "::ffff:127.0.0.1"), procAddress(AF_INET6, "::ffff:0.0.0.0")};
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The port is the hex after the last colon. The address part before it is compared whole
      // against `taking`.
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
          std::find(taking.begin(), taking.end(), local.substr(0, colon)) != taking.end())
        out.push_back(inode);
    }
  }
  return out;
}

// The process that holds the socket of `inode` open, or 0 when none can be seen.
pid_t socketOwner(const std::string& inode) {
  // The form the kernel gives a socket descriptor's link under /proc/<pid>/fd.
  const std::string target = "socket:[" + inode + "]";
  // Processes come and go meanwhile: what cannot be read is passed over.
  std::error_code ec;
  // The error_code overloads make a process that vanishes or cannot be read end its loop instead
  // of throwing.
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    const std::string name = process->path().filename().string();
    // Only numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end;
         fd.increment(unreadable)) {
      std::error_code gone;
      // A failed read yields an empty path, which never matches `target`.
      if (fs::read_symlink(fd->path(), gone).string() == target) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Whether `program` is the kestrad of a Machine (in a kestrad-e2e-XXXXXX directory).
bool isTestAgent(const std::string& program) {
  // Machine's directories are created by mkdtemp from this prefix, and a test agent runs from
  // inside one of them.
  const std::string machines = (fs::temp_directory_path() / "kestrad-e2e-").string();
  return program.rfind(machines, 0) == 0;
}

}  // namespace

void requireStatusPortFree() {
  const std::string port = "127.0.0.1:" + std::to_string(agentStatusPort);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto inodes = listeningInodes(agentStatusPort);
    if (inodes.empty()) return;
    // Only the owner of the first listening socket found is examined.
    const pid_t owner = socketOwner(inodes.front());
    std::error_code ec;
    const std::string program =
        owner ? fs::read_symlink("/proc/" + std::to_string(owner) + "/exe", ec).string() : std::string();
    const std::string holder =
        owner ? "process " + std::to_string(owner) + " (" + (program.empty() ? "?" : program) + ")"
              : "a process these tests cannot see";
    // An unseen owner or a foreign program fails at once. Only a test agent earns the 30 s wait.
    if (!owner || !isTestAgent(program))
      throw std::runtime_error(port + ", the agents' status port, is held by " + holder +
                               ": stop that program (the agent of `make run`) before the end-to-end tests, or "
                               "run them in a network namespace of their own");
    if (std::chrono::steady_clock::now() >= end)
      throw std::runtime_error(port + ", the agents' status port, is still held by " + holder +
                               ", an agent of an earlier test, after 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The non-error directory_iterator throws if the process or its fd directory is gone.
std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

void limitDescriptors(pid_t pid, std::uint64_t limit) {
  // The soft and hard limits are set to the same value.
  const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  // prlimit changes the limit of the running process `pid`, not of the caller.
  if (::prlimit(pid, RLIMIT_NOFILE, &bound, nullptr) != 0)
    throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(errno));
}

Figures figuresOf(pid_t pid) {
  Figures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Each field keeps 0 when its line is missing. VmRSS is given in kB.
    if (key == "Threads:") fields >> f.threads;
    if (key == "VmRSS:") fields >> f.residentKiB;
  }
  std::ifstream maps(dir + "/maps");
  // /proc/<pid>/maps has one line per mapping.
  for (std::string line; std::getline(maps, line);) ++f.mappings;
  return f;
}

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  // Integer division truncates, so 1536 KiB prints as 1 MiB.
  return out << f.threads << " threads, " << f.mappings << " mappings, " << f.residentKiB / 1024 << " MiB resident";
}

void keepLittleFreedMemory() {
  const char* given = std::getenv("ASAN_OPTIONS");
  // Options already given are kept, with ':' separating them from the added ones.
  const std::string options = given && *given ? std::string(given) + ":" : std::string();
  ::setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1:thread_local_quarantine_size_kb=16").c_str(), 1);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string randomBytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes every run. Each byte is the low 8 bits of one 32-bit draw.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

Background::Background(Background&& other) noexcept
    : pid_(other.pid_),
      output_(std::move(other.output_)),
      reaped_(other.reaped_),
      status_(other.status_),
      signal_(other.signal_) {
  // Marks the moved-from object as reaped, so its destructor leaves alone the child it no longer
  // owns.
  other.reaped_ = true;
}

Background::~Background() {
  // Otherwise the child is killed and then reaped, so no zombie remains.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void Background::signal(int sig) const { ::kill(pid_, sig); }

bool Background::running() {
  if (reaped_) return false;
  int status = 0;
  // Any result other than the child's pid, including 0 while it runs, counts as still running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  // -1 when the child did not exit normally. signal_ then records the signal that ended it.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return false;
}

int Background::wait(std::chrono::milliseconds limit) {
  // The caller learns the outcome from reaped_, not from waitUntil's result.
  waitUntil([&] { return !running(); }, limit);
  return reaped_ ? status_ : -1;
}

int Background::terminate(std::chrono::milliseconds limit) {
  signal(SIGTERM);
  const int status = wait(limit);
  // The killed child is not reaped here; running() or the destructor reaps it later.
  if (status == -1) signal(SIGKILL);
  return status;
}

Repeating::Repeating(std::chrono::milliseconds interval, std::function<void()> step)
    : thread_([this, interval, step = std::move(step)] {
        try {
          // stop_ is checked only between steps, so the destructor can wait up to one step plus
          // one interval.
          while (!stop_) {
            step();
            std::this_thread::sleep_for(interval);
          }
        } catch (const std::exception&) {
          // The agent has gone.
        }
      }) {}

Repeating::~Repeating() {
  stop_ = true;
  thread_.join();
}

Machine::Machine(const std::vector<std::string>& initOptions, const fs::path& kestrad) {
  if (binDir().empty()) throw std::runtime_error("KESTRAD_BIN is not set");
  // The check comes before anything is created, so a busy port leaves no directory behind.
  requireStatusPortFree();
  std::string tmpl = (fs::temp_directory_path() / "kestrad-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why `tmpl` needs writable storage.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::vector<std::string> init{kmachineBinary().string(), "init", root().string()};
  init.insert(init.end(), initOptions.begin(), initOptions.end());
  // run() uses root(), which depends on dir_, so dir_ must be set before this call.
  const Outcome o = run(init);
  if (o.status != 0) throw std::runtime_error("kmachine init failed: " + o.output);
  fs::create_directories(programDir() / "config");
  std::error_code ec;
  // A hard link avoids copying the binary. When linking fails, for example across filesystems, the
  // binary is copied instead.
  fs::create_hard_link(kestrad, program(), ec);
  if (ec) fs::copy_file(kestrad, program());
  // writeConfig replaces the whole file, so a test that writes its own configuration must add this
  // LocalPort again.
  localPort_ = freePort();
  writeConfig("LocalPort = " + std::to_string(localPort_) + "\n");
}

Machine::~Machine() {
  // Asks the service controller to stop first and gives it 30 s. The pid file is used only if the
  // process is still alive after that.
  if (serviceProcessRunning()) {
    svcStop();
    waitUntil([&] { return !serviceProcessRunning(); }, std::chrono::seconds(30));
  }
  if (serviceProcessRunning()) {
    const std::string pid = readFile(root() / "services" / "kestrad" / "pid");
    // stoi stops at the trailing newline of the pid file.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(dir_, ec);
}

void Machine::writeConfig(const std::string& text) const { std::ofstream(configFile()) << text; }

Outcome Machine::run(const std::vector<std::string>& argv, const fs::path& cwd,
                     std::chrono::milliseconds limit) const {
  // If the program outlives `limit`, the status is -1 and b's destructor kills and reaps it.
  Background b = start(argv, cwd);
  Outcome o;
  o.status = b.wait(limit);
  o.output = b.output();
  return o;
}

Background Machine::start(const std::vector<std::string>& argv, const fs::path& cwd) const {
  // Output files go in the Machine's directory, beside the root rather than inside it.
  const fs::path output = uniqueOutput(dir_);
  return Background(spawn(argv, root(), cwd, output), output);
}

Outcome Machine::kmachine(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kmachineBinary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Outcome Machine::kestrad(const std::vector<std::string>& args, const fs::path& cwd) const {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Without a given `cwd`, kestrad runs from its program directory.
  return run(argv, cwd.empty() ? programDir() : cwd);
}

Background Machine::startConsole(const std::vector<std::string>& args, const fs::path& output) const {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path to = output.empty() ? uniqueOutput(dir_) : output;
  return Background(spawn(argv, root(), programDir(), to), to);
}

Outcome Machine::installService() const { return kestrad({"-i"}); }

Outcome Machine::svc(const std::vector<std::string>& args) const {
  std::vector<std::string> a{"svc"};
  a.insert(a.end(), args.begin(), args.end());
  return kmachine(a);
}

Outcome Machine::svcStart(const std::vector<std::string>& startArgs) const {
  std::vector<std::string> a{"start", "kestrad"};
  a.insert(a.end(), startArgs.begin(), startArgs.end());
  return svc(a);
}

Outcome Machine::svcControl(std::uint32_t control) const {
  return svc({"control", "kestrad", std::to_string(control)});
}

Outcome Machine::svcStop() const { return svc({"stop", "kestrad"}); }

// Signal 0 only tests whether the process exists. An empty pid file counts as not running.
bool Machine::serviceProcessRunning() const {
  const std::string pid = readFile(root() / "services" / "kestrad" / "pid");
  return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
}

std::vector<std::string> Machine::serviceHistory() const {
  std::vector<std::string> out;
  std::istringstream in(svc({"status", "kestrad"}).output);
  std::string line;
  // Lines starting with "process:" are dropped, leaving only the status history.
  while (std::getline(in, line))
    if (line.compare(0, 8, "process:") != 0) out.push_back(line);
  return out;
}

std::string Machine::serviceOutput() const { return readFile(root() / "services" / "kestrad" / "output.log"); }

bool Machine::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  // Rereads the whole log file on each 20 ms poll.
  return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

}  // namespace e2e
