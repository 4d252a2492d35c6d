/*
 * Checks two text functions of the kpeer command line on messages from the agent. withoutLocation
 * drops the trailing source location. operatorReason rewrites some errors into reasons that name
 * the device.
 */
#include "peer/cli/agent_text.h"

#include <gtest/gtest.h>

namespace {

// Only a trailing parenthesised function with a :number, after a space, is cut, along with the
// line break before it. Other parentheses stay, and so does one with no space before it or one
// left unbalanced.
TEST(AgentText, TheSourceLocationGoesAndTheRestStays) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"Uknown server info code (0x7) (virtual void ServerInfoRequest::execute():22)", "Uknown server info code (0x7)"},
      {"Unable to find mounted logical disk: C: (static std::shared_ptr<DiskVolume> "
       "DiskVolume::getDiskVolumesWithID(const std::string&):70)",
       "Unable to find mounted logical disk: C:"},
      {"Error reading (5): Access is denied.\r\n (void Volume::read():66)", "Error reading (5): Access is denied."},
      {"Backup failed", "Backup failed"},
      {"sent (3 of 4)", "sent (3 of 4)"},
      {"ratio (1:2)", "ratio (1:2)"},
      {"no space before(f():1)", "no space before(f():1)"},
      {"unbalanced f():1)", "unbalanced f():1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kpeer::withoutLocation(c.text), c.shown) << c.text;
}

// The device named in an unknown-device reason comes from the message, as the Disk 7 case with an
// empty device shows. Code 1 means the volume is not NTFS, and code 5 keeps the agent's text
// without its location.
TEST(AgentText, ReasonsAreToldInTheOperatorsWords) {
  const struct {
    std::string text, device, reason;
  } cases[] = {
      {"Unable to find mounted logical disk: Disk 0 (f():70)", "Disk 0",
       "unknown device 'Disk 0': the agent has no volume of that name ('kpeer list' shows its devices)"},
      {"Unable to find disk: Disk 7 (f():164)", "",
       "unknown device 'Disk 7': the agent has no disk of that name ('kpeer list' shows its devices)"},
      {"Error getting device volume data (1): Incorrect function.\r\n (f():66)", "Disk 1 Partition 0",
       "Disk 1 Partition 0 is not an NTFS volume"},
      {"Error getting device volume data (5): Access is denied.\r\n (f():66)", "Disk 1 Partition 0",
       "Error getting device volume data (5): Access is denied."},
  };
  for (const auto& c : cases) EXPECT_EQ(kpeer::operatorReason(c.text, c.device), c.reason) << c.text;
}

}  // namespace
