// kmachine's command table: each command group registers itself from its own
// source file with a static Registration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/kmachine/options.h"

namespace kmachine {

// Runs a command; returns the exit status. A command line it cannot take is
// thrown as UsageError, any other error as std::runtime_error; main prints
// them.
using Handler = std::function<int(const Args& args)>;

struct Registration {
  // `usage` is the group's help: every command of the group with every
  // option it takes.
  Registration(std::string group, std::string usage, Handler handler);
};

// A step of `kmachine init <root>`, run in registration order after the
// root directory exists, with the init options (each as "--name value" or
// "--flag"). `options` are the ones the step takes.
struct InitStep {
  explicit InitStep(std::function<void(const std::filesystem::path& root, const Args& opts)> step,
                    std::vector<OptionSpec> options = {});
};

// The machine root of the current command: $KESTRAD_MACHINE or the
// --machine option given before the command.
std::filesystem::path root();

}  // namespace kmachine
