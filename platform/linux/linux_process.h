// The process over a machine root: OS identity and environment defaults from
// <root>/machine.conf, debugger output to <root>/debug-output.log.
#pragma once

#include <filesystem>

#include "platform/process.h"

namespace platform {

class LinuxProcess : public Process {
 public:
  explicit LinuxProcess(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::string> programPath() override;
  std::string workingDirectory() override;
  std::optional<OsVersion> osVersion() override;
  CpuArch nativeArchitecture() override;
  bool serverR2() override;
  void debugOutput(const std::string& text) override;
  Status secureRandom(std::uint8_t* out, std::size_t size) override;
  std::uint32_t tickCount() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  Result<std::string> expandEnvironment(const std::string& text, std::size_t maxChars) override;
  void enterApartment() override;
  void leaveApartment() override;
  bool inApartment() override;
  void secureProcess() override;

 private:
  std::filesystem::path root_;
};

// The [env] defaults that `kmachine init` writes.
std::vector<std::pair<std::string, std::string>> defaultMachineEnvironment();

}  // namespace platform
