// kmachine's command table: each command group registers itself from its own
// source file with a static Registration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kmachine {

using Args = std::vector<std::string>;
// Runs a command; returns the exit status. Errors are thrown as
// std::runtime_error and printed by main.
using Handler = std::function<int(const Args& args)>;

struct Registration {
  Registration(std::string group, std::string usage, Handler handler);
};

// A step of `kmachine init <root>`, run in registration order after the
// root directory exists.
struct InitStep {
  explicit InitStep(std::function<void(const std::filesystem::path& root, const Args& opts)> step);
};

// The machine root of the current command: $KESTRAD_MACHINE or the
// --machine option given before the command.
std::filesystem::path root();

}  // namespace kmachine
