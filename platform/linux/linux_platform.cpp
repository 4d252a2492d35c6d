/*
 * Builds the Linux Platform, with every service rooted at the machine root.
 */
#include "platform/platform.h"

#include "platform/inf_setup.h"

#include "platform/linux/linux_change_device.h"
#include "platform/linux/linux_event_log.h"
#include "platform/linux/linux_files.h"
#include "platform/linux/linux_process.h"
#include "platform/linux/linux_registry.h"
#include "platform/linux/linux_service.h"
#include "platform/linux/linux_snapshot.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/terminal_desktop.h"
#include "platform/linux/ntfs_reader.h"

namespace platform {

// Each service of the Linux implementation is set up here.
std::unique_ptr<Platform> makeLinuxPlatform() {
  auto p = std::make_unique<Platform>();
  const std::filesystem::path root = machineRoot();
  // One Files object is shared by the files service, the event log and setup, so all of them map
  // drive paths the same way.
  auto files = std::make_shared<LinuxFiles>(root);
  // The registry store is shared by the registry tree and the service manager, so both see the
  // same data.
  auto registryStore = std::make_shared<FileRegistryStore>(root);
  p->process = std::make_shared<LinuxProcess>(root);
  p->files = files;
  p->registry = std::make_shared<TreeRegistry>(registryStore);
  p->eventLog = std::make_shared<FileEventLog>(root / "eventlog", files);
  p->serviceHost = std::make_shared<LinuxServiceHost>(root);
  p->serviceManager = makeLinuxServiceManager(root, registryStore);
  p->changeDevice = std::make_shared<LinuxChangeDevice>(root);
  p->ntfs = std::make_shared<host::NtfsReader>();
  p->storage = std::make_shared<host::LinuxStorage>(p->ntfs, root);
  // Snapshots need the process, storage and event log services, so those are built before it.
  p->snapshots = std::make_shared<LinuxSnapshotService>(root, p->process, p->storage, p->eventLog);
  p->setup = std::make_shared<InfSetup>(files, p->registry, p->serviceManager);
  p->desktop = std::make_shared<TerminalDesktop>();
  return p;
}

}  // namespace platform
