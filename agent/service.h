// The agent's Windows service: entry, control handler, installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/service.h"

// 1 when the service entry was created, 0 otherwise.
int installService();
// 1 when the service entry was deleted, 0 otherwise.
int deleteService();

// Set as the very last step of the run sequence; the control handler waits for it.
extern std::atomic<int> agentStopped;

// The service entry: args[0] is the service name, the rest the start parameters.
void ServiceMain(std::vector<std::string> args);
// Handles one control from the service manager.
void serviceControlHandler(std::uint32_t control);

// The status last reported (or about to be).
platform::ServiceStatus currentServiceStatus();

namespace service {
constexpr const char* name = "kestrad";
constexpr const char* displayName = "Ambrel Backup Agent";
constexpr const char* programFile = "\\kestrad.exe";
}  // namespace service
