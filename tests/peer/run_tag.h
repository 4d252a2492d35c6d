// The tag that names a run's temporary files: ".PID-RANDOM", the process
// number and 16 random hex digits, so that a later run of the same process
// number (another PID namespace) names none of them.
#pragma once

#include <optional>
#include <string>

namespace peer {

// A tag of its own for each call.
std::string newRunTag();
// The process number in `tag` when it is exactly of the form newRunTag
// gives (no leading zero, lower-case hex); nothing otherwise.
std::optional<int> runTagProcess(const std::string& tag);

}  // namespace peer
