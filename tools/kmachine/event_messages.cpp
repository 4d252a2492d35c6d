// `kmachine init` step: message catalogs of the snapshot service's event
// sources, <root>/eventlog/messages/<source>.msg, registered as the sources'
// "EventMessageFile" values. Records added with
//   kmachine evt add --source VSS --id 0x2001 --strings <routine> <hr> <operation> <context>
// then format as the agent expects.
#include <filesystem>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/linux/linux_registry.h"
#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

// Each line is an event id followed by its message; %1 to %4 take the record's strings in
// --strings order, so the evt add example fills routine, hr, operation and context into 0x2001.
const char* const vssCatalog =
    "# Volume Shadow Copy Service\n"
    "0x14 Volume Shadow Copy error: the component %1 could not be found. %2\n"
    "0x16 Volume Shadow Copy error: a component the service needs is not registered.  hr = %1.\n"
    "0x2001 Volume Shadow Copy error: routine %1 failed unexpectedly.  hr = %2.%n%nOperation:%n   %3%n%nContext:%n   %4\n"
    "0x2006 Volume Shadow Copy error: writer %1 did not answer in time.%n%nOperation:%n   %2\n"
    "0x3001 Volume Shadow Copy error: unexpected failure %1.  hr = %2.\n";

// Ids repeat across catalogs (0x14 is in both), but each source has its own file and registry key,
// so they stay apart.
const char* const volsnapCatalog =
    "# Volume snapshot driver\n"
    "0x14 The shadow copies of volume %1 were aborted because of an I/O failure on the shadow copy storage.\n"
    "0x19 The shadow copies of volume %1 were deleted: the shadow copy storage could not grow in time.\n"
    "0x21 The oldest shadow copy of volume %1 was deleted to keep its storage below the limit.\n"
    "0x24 The shadow copies of volume %1 were aborted: the shadow copy storage reached its limit.\n";

// Writes the catalog text over any existing file first, then points the source's key under the
// Application event log at it; either failure throws, so init stops rather than leaving a source
// registered without its catalog.
void registerCatalog(platform::Registry& registry, const std::filesystem::path& file, const std::string& source,
                     const char* text) {
  if (!platform::host::replaceFile(file, text)) throw std::runtime_error("cannot write " + file.string());
  auto key = registry.openOrCreate("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source);
  // openOrCreate makes the key on the first init and reuses it on later ones; the stored path is
  // absolute because the step builds its directory that way.
  if (!key || !(*key)->put("EventMessageFile", platform::RegValue::string(file.string())))
    throw std::runtime_error("cannot register the message file of " + source);
}

const InitStep messages([](const std::filesystem::path& root, const Args&) {
  // Made absolute so the registered path finds the catalog from any working directory.
  const auto dir = std::filesystem::absolute(root) / "eventlog" / "messages";
  std::filesystem::create_directories(dir);
  // The registry directory is created here as well, so this step does not depend on running after
  // the machine step.
  std::filesystem::create_directories(root / "registry");
  // Writes into the store under the root being initialized, not through the process-wide registry.
  platform::TreeRegistry registry(std::make_shared<platform::FileRegistryStore>(root));
  registerCatalog(registry, dir / "vss.msg", "VSS", vssCatalog);
  registerCatalog(registry, dir / "volsnap.msg", "VOLSNAP", volsnapCatalog);
});

}  // namespace
}  // namespace kmachine
