// The one aggregate of platform services. Code above the layer reaches each
// service through the accessors below and never knows whether it talks to the
// Linux implementation (over a machine root) or to an in-memory fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class Process;
class Files;
class Registry;
class EventLog;
class ServiceHost;
class ServiceManager;
class Storage;
class Ntfs;
class ChangeDevice;
class Setup;
class Desktop;
namespace snap {
class Service;
}

struct Platform {
  std::shared_ptr<Process> process;
  std::shared_ptr<Files> files;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<EventLog> eventLog;
  std::shared_ptr<ServiceHost> serviceHost;
  std::shared_ptr<ServiceManager> serviceManager;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Ntfs> ntfs;
  std::shared_ptr<ChangeDevice> changeDevice;
  std::shared_ptr<snap::Service> snapshots;
  std::shared_ptr<Setup> setup;
  std::shared_ptr<Desktop> desktop;
};

// The installed platform; on first use without install(), the Linux one.
Platform& system();
// Replaces the platform (tests install fakes before first use).
void install(std::unique_ptr<Platform> p);

Process& process();
Files& files();
Registry& registry();
EventLog& eventLog();
ServiceHost& serviceHost();
ServiceManager& serviceManager();
Storage& storage();
Ntfs& ntfs();
ChangeDevice& changeDevice();
snap::Service& snapshots();
Setup& setup();
Desktop& desktop();

// The machine root of the Linux implementation: $KESTRAD_MACHINE, or
// "machine" beside the running program.
std::filesystem::path machineRoot();
// Where machineRoot() came from, for messages about it.
std::string machineRootOrigin();

// Built by platform/linux.
std::unique_ptr<Platform> makeLinuxPlatform();

}  // namespace platform
