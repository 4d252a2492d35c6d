/*
 * Connects a service process to its controller over an inherited descriptor and judges whether a
 * service is running from its pid file. makeLinuxServiceManager builds the service database with
 * that liveness check and a connect fault from the fault table. runDispatcher must run first: it
 * adopts the descriptor named in the environment, waits for a START naming this service, then
 * feeds control codes to dispatch. send later writes status lines on the same descriptor, or a
 * failure line when a report fault is set.
 */
#include "platform/linux/linux_service.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "platform/linux/fault_table.h"
#include "platform/linux/host_files.h"
#include "platform/linux/service_channel.h"

namespace platform {

std::filesystem::path serviceRunDirectory(const std::filesystem::path& root, const std::string& name) {
  return root / "services" / foldCase(name);
}

bool serviceProcessRunning(const std::filesystem::path& root, const std::string& name) {
  auto text = host::readFile(serviceRunDirectory(root, name) / "pid");
  if (!text) return false;
  try {
    const pid_t pid = static_cast<pid_t>(std::stol(*text));
    // Signal 0 only probes the pid; EPERM still means the process exists but belongs to someone
    // else.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<ServiceManager> makeLinuxServiceManager(const std::filesystem::path& root,
                                                        std::shared_ptr<RegistryStore> store) {
  return std::make_shared<ServiceDatabase>(
      std::move(store), [root](const std::string& name) { return serviceProcessRunning(root, name); },
      [root] { return host::FaultTable(root).take("ServiceManager", "connect").value_or(0); });
}

LinuxServiceHost::~LinuxServiceHost() {
  if (fd_ >= 0) ::close(fd_);
}

bool LinuxServiceHost::runDispatcher(const std::string& name, Entry entry) {
  const char* env = std::getenv(channel::kEnvironmentVariable);
  int fd = -1;
  try {
    fd = env && *env ? std::stoi(env) : -1;
  } catch (const std::exception&) {
    fd = -1;
  }
  // fcntl also rejects a number that is not an open descriptor; FD_CLOEXEC keeps the channel out
  // of child processes.
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    setLastError(err::NotUnderServiceController);
    return false;
  }
  ::unsetenv(channel::kEnvironmentVariable);
  fd_ = fd;

  channel::LineReader reader(fd_);
  std::string line;
  channel::Message start;
  // Lines before START are skipped; a closed channel or read error ends the wait with
  // NotUnderServiceController.
  while (start.verb != "START") {
    if (reader.next(line, -1) != channel::LineReader::Outcome::Line) {
      setLastError(err::NotUnderServiceController);
      return false;
    }
    start = channel::parse(line);
  }
  if (start.words.empty() || foldCase(start.words[0]) != foldCase(name)) {
    setLastError(err::ServiceDoesNotExist);
    return false;
  }
  setServiceName(name);
  // The callback returns the next control code, or nullopt once the service has finished or the
  // channel has closed.
  return dispatch(entry, start.words, [&]() -> std::optional<std::uint32_t> {
    for (;;) {
      if (finished()) return std::nullopt;
      // The 200 ms timeout lets the loop recheck finished() while no line arrives.
      switch (reader.next(line, 200)) {
        case channel::LineReader::Outcome::Timeout:
          continue;
        case channel::LineReader::Outcome::Closed:
          return std::nullopt;
        case channel::LineReader::Outcome::Line: {
          const auto m = channel::parse(line);
          // Lines of other verbs, and CONTROL lines without a number, are ignored.
          if (m.verb != "CONTROL") continue;
          if (auto n = channel::numberOf(m)) return *n;
        }
      }
    }
  });
}

// The fail-report file holds pairs "report-number code"; with "2 5" the second report fails with
// code 5. Reading stops at the first malformed pair.
Code LinuxServiceHost::reportFault(unsigned n) {
  auto text = host::readFile(serviceRunDirectory(root_, serviceName()) / "fail-report");
  if (!text) return 0;
  std::istringstream in(*text);
  unsigned which = 0;
  Code code = 0;
  while (in >> which >> code)
    if (which == n) return code;
  return 0;
}

Status LinuxServiceHost::send(const ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (fd_ < 0) return Status::failure(err::InvalidHandle);
  // The counter advances on every send, so report numbers count attempts; on a fault the failure
  // line replaces the status line.
  if (Code fault = reportFault(++reports_)) {
    channel::writeAll(fd_, channel::reportFailedLine(fault));
    return Status::failure(fault);
  }
  if (!channel::writeAll(fd_, channel::statusLine(status))) return Status::failure(err::InvalidHandle);
  return Status::success();
}

}  // namespace platform
