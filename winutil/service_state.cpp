/*
 * Defines the process-wide running flag, which starts at 1.
 */
#include "winutil/service_state.h"

std::atomic<int> serviceRunning{1};
