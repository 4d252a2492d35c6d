/*
 * Keeps one process-wide Platform under a mutex, built lazily as the Linux one unless install()
 * placed another there first. Each service is handed out through an accessor that throws when that
 * slot is empty. It also locates the machine root from KESTRAD_MACHINE or beside the running
 * program.
 */
#include "platform/platform.h"

#include "platform/dialog.h"
#include "platform/setup.h"
#include "platform/snapshot.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace platform {

namespace {
std::mutex installMutex;
std::unique_ptr<Platform> current;

// Throws std::logic_error naming the service when its slot is null, so a platform lacking a
// service fails at that service's first use.
template <class T>
T& need(const std::shared_ptr<T>& p, const char* what) {
  if (!p) throw std::logic_error(std::string("platform service not installed: ") + what);
  return *p;
}
}  // namespace

Platform& system() {
  std::lock_guard<std::mutex> lock(installMutex);
  // Every accessor passes through here, so the first call of any of them builds the Linux platform
  // when none was installed.
  if (!current) current = makeLinuxPlatform();
  return *current;
}

void install(std::unique_ptr<Platform> p) {
  std::lock_guard<std::mutex> lock(installMutex);
  current = std::move(p);
}

Process& process() { return need(system().process, "process"); }
Files& files() { return need(system().files, "files"); }
Registry& registry() { return need(system().registry, "registry"); }
EventLog& eventLog() { return need(system().eventLog, "eventLog"); }
ServiceHost& serviceHost() { return need(system().serviceHost, "serviceHost"); }
ServiceManager& serviceManager() { return need(system().serviceManager, "serviceManager"); }
Storage& storage() { return need(system().storage, "storage"); }
Ntfs& ntfs() { return need(system().ntfs, "ntfs"); }
ChangeDevice& changeDevice() { return need(system().changeDevice, "changeDevice"); }
snap::Service& snapshots() { return need(system().snapshots, "snapshots"); }
Setup& setup() { return need(system().setup, "setup"); }
Desktop& desktop() { return need(system().desktop, "desktop"); }

namespace {
bool rootFromEnvironment() {
  const char* env = std::getenv("KESTRAD_MACHINE");
  // A variable that is set but empty counts as unset.
  return env && *env;
}
}  // namespace

std::filesystem::path machineRoot() {
  if (rootFromEnvironment()) return std::getenv("KESTRAD_MACHINE");
  char buf[4096];
  // readlink writes no terminator, so one byte is kept for the NUL below; on failure the root is
  // the relative "machine".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "machine";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path() / "machine";
}

std::string machineRootOrigin() {
  return rootFromEnvironment() ? "named by KESTRAD_MACHINE"
                               : "KESTRAD_MACHINE is not set; the default is \"machine\" beside the program";
}

}  // namespace platform
