// The agent's Windows service: entry, control handler, installation.
#pragma once

// 1 when the service entry was created, 0 otherwise.
int installService();
// 1 when the service entry was deleted, 0 otherwise.
int deleteService();
