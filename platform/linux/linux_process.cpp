/*
 * Answers process and machine queries on Linux. OS version, architecture and the environment
 * fallback are read from <root>/machine.conf anew on each call. Process facts come from /proc and
 * the working directory, randomness from getrandom, and ticks from the boot-time clock.
 * Environment expansion looks up the process environment first, then the machine entries. The
 * apartment depth is a per-thread counter.
 */
#include "platform/linux/linux_process.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/ini_file.h"
#include "platform/registry_tree.h"

namespace platform {

namespace {
// Counted per thread; leaveApartment never lets it drop below zero.
thread_local int apartmentDepth = 0;

IniFile machineConf(const std::filesystem::path& root) { return IniFile::load(root / "machine.conf"); }

std::optional<std::uint32_t> number(const IniFile& ini, const std::string& key) {
  auto v = ini.get("os", key);
  if (!v || v->empty()) return std::nullopt;
  try {
    // Base 0 accepts decimal, "0x" hex and leading-zero octal. An empty or unparsable value gives
    // nullopt, and the cast keeps only the low 32 bits.
    return static_cast<std::uint32_t>(std::stoul(*v, nullptr, 0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ProductType> productType(const std::string& text) {
  // Matched case-folded, as a number, a short name or a long name.
  const std::string t = foldCase(text);
  if (t == "1" || t == "ws" || t == "workstation") return ProductType::Workstation;
  if (t == "2" || t == "dc" || t == "domaincontroller") return ProductType::DomainController;
  if (t == "3" || t == "server") return ProductType::Server;
  return std::nullopt;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> defaultMachineEnvironment() {
  return {{"SystemRoot", "C:\\Windows"},
          {"windir", "C:\\Windows"},
          {"SystemDrive", "C:"},
          {"ProgramFiles", "C:\\Program Files"},
          {"ProgramData", "C:\\ProgramData"}};
}

Result<std::string> LinuxProcess::programPath() {
  char buf[4096];
  // readlink does not terminate the buffer, so the returned length is used; a longer path is cut
  // to the buffer.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Result<std::string>::failure(fromErrno(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string LinuxProcess::workingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::optional<OsVersion> LinuxProcess::osVersion() {
  const IniFile ini = machineConf(root_);
  auto major = number(ini, "major"), minor = number(ini, "minor"), build = number(ini, "build");
  auto product = productType(ini.get("os", "productType").value_or(""));
  // All four of major, minor, build and product type are required; service pack and suite mask are
  // optional.
  if (!major || !minor || !build || !product) return std::nullopt;
  OsVersion v;
  v.major = *major;
  v.minor = *minor;
  v.build = *build;
  v.servicePack = ini.get("os", "servicePack").value_or("");
  v.suiteMask = number(ini, "suiteMask").value_or(0);
  v.product = *product;
  return v;
}

CpuArch LinuxProcess::nativeArchitecture() {
  const std::string arch = foldCase(machineConf(root_).get("os", "arch").value_or(""));
  if (arch == "amd64" || arch == "x64" || arch == "9") return CpuArch::Amd64;
  if (arch == "x86" || arch == "0") return CpuArch::X86;
  return CpuArch::Other;
}

bool LinuxProcess::serverR2() {
  const std::string r2 = foldCase(machineConf(root_).get("os", "serverR2").value_or(""));
  return r2 == "1" || r2 == "true" || r2 == "yes";
}

void LinuxProcess::debugOutput(const std::string& text) {
  // Opened in append mode on each call, so concurrent writers add whole chunks at the end.
  int fd = ::open((root_ / "debug-output.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no machine root: discarded
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

Status LinuxProcess::secureRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    // An interrupted call is retried, and short results loop until size bytes are filled.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure(fromErrno(errno));
    done += static_cast<std::size_t>(n);
  }
  return Status::success();
}

std::uint32_t LinuxProcess::tickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // CLOCK_BOOTTIME keeps counting during suspend. The 32-bit cast wraps every 2^32 ms, about 49.7
  // days.
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<std::uint32_t>(ms);
}

void LinuxProcess::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Result<std::string> LinuxProcess::expandEnvironment(const std::string& text, std::size_t maxChars) {
  const IniFile ini = machineConf(root_);
  // A present [env] section replaces the defaults entirely instead of adding to them.
  const auto machineEnv = ini.hasSection("env") ? ini.section("env") : defaultMachineEnvironment();
  return expandVariables(text, maxChars, [&](const std::string& name) -> std::optional<std::string> {
    // The process environment is searched first, with case-folded names, so it wins over any
    // machine entry of the same name.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos && foldCase(entry.substr(0, eq)) == foldCase(name)) return entry.substr(eq + 1);
    }
    for (const auto& [k, v] : machineEnv)
      if (foldCase(k) == foldCase(name)) return v;
    return std::nullopt;
  });
}

void LinuxProcess::enterApartment() { ++apartmentDepth; }
void LinuxProcess::leaveApartment() {
  if (apartmentDepth > 0) --apartmentDepth;
}
bool LinuxProcess::inApartment() { return apartmentDepth > 0; }
// Process-wide call security has no counterpart here.
void LinuxProcess::secureProcess() {}

}  // namespace platform
