// Records the INF sections it was asked to run, and runs a test's stand-in
// for their effects.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/setup.h"

namespace platform {

class FakeSetup : public Setup {
 public:
  void runInfSection(const std::string& commandText) override {
    commands.push_back(commandText);
    if (effects) effects(commandText);
  }

  std::vector<std::string> commands;
  std::function<void(const std::string&)> effects;
};

}  // namespace platform
