/*
 * Builds the operating-system text from the version the process reports. It joins a product name,
 * an edition, the service pack and the build number. The product name is chosen for versions 6.0
 * and 5.2 only. The edition comes from the product type, the suite mask and whether the
 * architecture is Amd64. Each part ends in a space or a comma, so the parts join with no separator
 * added.
 */
#include "agent/os_version.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace {

using platform::CpuArch;
using platform::OsVersion;
using platform::ProductType;

std::string productName(const OsVersion& v, bool amd64) {
  const bool workstation = v.product == ProductType::Workstation;
  if (v.major == 6 && v.minor == 0) return workstation ? "Windows Vista " : "Windows Server \"Longhorn\" ";
  if (v.major == 5 && v.minor == 2) {
    // The R2 check comes first, so an R2 system gets the R2 name even on a 64-bit workstation.
    if (platform::process().serverR2()) return "Microsoft Windows Server 2003 \"R2\" ";
    if (workstation && amd64) return "Microsoft Windows XP Professional x64 Edition ";
    return "Microsoft Windows Server 2003, ";
  }
  return "";
}

std::string edition(const OsVersion& v, bool amd64) {
  const auto has = [&](std::uint32_t bit) { return (v.suiteMask & bit) != 0; };
  if (v.product == ProductType::Workstation) {
    // A 64-bit workstation gets no edition text; for 5.2 the product name already says x64
    // Edition.
    if (amd64) return "";
    return has(platform::suite::Personal) ? "Home Edition " : "Professional ";
  }
  // Server editions are spelled out only for 5.2; other server versions get none.
  if (!(v.major == 5 && v.minor == 2)) return "";
  if (amd64) {
    if (has(platform::suite::Datacenter)) return "Datacenter x64 Edition ";
    if (has(platform::suite::Enterprise)) return "Enterprise x64 Edition ";
    return "Standard x64 Edition ";
  }
  if (has(platform::suite::Datacenter)) return "Datacenter Edition ";
  if (has(platform::suite::Enterprise)) return "Enterprise Edition ";
  if (has(platform::suite::Blade)) return "Web Edition ";
  return "Standard Edition ";
}

}  // namespace

std::string GetWindowsVersionString() {
  auto& process = platform::process();
  const auto version = process.osVersion();
  if (!version) return "";
  const bool amd64 = process.nativeArchitecture() == CpuArch::Amd64;
  // Example: version 5.2, server, Amd64, Datacenter bit set, not R2 gives "Microsoft Windows
  // Server 2003, Datacenter x64 Edition " + service pack + " (Build N)".
  return productName(*version, amd64) + edition(*version, amd64) + version->servicePack + " (Build " +
         std::to_string(version->build) + ")";
}
