// Records the INF sections it was asked to run, runs a test's stand-in for
// their effects and reports a scripted result.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/setup.h"

namespace platform {

class FakeSetup : public Setup {
 public:
  SetupResult runInfSection(const std::string& commandText) override {
    commands.push_back(commandText);
    if (effects) effects(commandText);
    return result;
  }

  std::vector<std::string> commands;
  std::function<void(const std::string&)> effects;
  SetupResult result;  // what every run reports
};

}  // namespace platform
