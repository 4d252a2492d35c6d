/*
 * Joins the fixed product and build texts with the Windows version text in parentheses.
 */
#include "agent/banner.h"

#include "agent/os_version.h"

namespace {
constexpr const char* bannerProduct = "(Tolvex Windows Backup Agent) ";
constexpr const char* bannerVersion = "2.27.0 build 11233";
}  // namespace

std::string agentBanner() {
  return std::string(bannerProduct) + bannerVersion + " (" + GetWindowsVersionString() + ")";
}
