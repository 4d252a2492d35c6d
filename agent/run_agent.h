// The run sequence shared by the service and a console start: start lines,
// options, start-up, listeners, accept loop and the stop sequence.
#pragma once

#include <memory>

namespace Net {
class TcpListener;
}

// Returns when the agent has stopped (agentStopped is then 1): false when
// it stopped on an error (a failed start-up among them).
bool runAgent(int argc, const char* const argv[]);
// The start-up between option handling and the listeners; ends the process
// with status 1 when the change-tracking control device cannot be opened.
void initAgent();
// Ends the process at once with `status`, from any thread: standard output
// is flushed, no static object is destroyed (the service host would join the
// very thread that called this).
[[noreturn]] void endProcess(int status);
// The bound, listening server listener; retries every 2 s in recovery mode.
std::shared_ptr<Net::TcpListener> createListener();
