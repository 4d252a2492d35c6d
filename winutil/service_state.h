// The process-wide running flag: set at start, cleared by the stop request.
#pragma once

#include <atomic>

extern std::atomic<int> serviceRunning;
