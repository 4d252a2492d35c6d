// The start banner, logged at agent start and for every authenticated connection.
#pragma once

#include <string>

// "(Tolvex Windows Backup Agent) 2.27.0 build 11233 (" + OS text + ")"
std::string agentBanner();
