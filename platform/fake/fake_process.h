// A scripted process for unit tests: every answer is a public field; sleeps
// are recorded and return at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace platform {

class FakeProcess : public Process {
 public:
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

  std::vector<std::string> debugLines() const;
  std::chrono::milliseconds slept() const;

  std::mutex mutex;  // guards the fields below
  std::string program = "C:\\Program Files\\kestrad\\kestrad.exe";
  Code programPathError = 0;
  std::string cwd = "C:\\Windows\\system32";
  std::optional<OsVersion> version;
  CpuArch arch = CpuArch::Amd64;
  bool r2 = false;
  Code randomError = 0;
  std::uint32_t ticks = 0;
  std::map<std::string, std::string> environment;  // names compared case-insensitively
  int secureCalls = 0;
  // Called with each sleep instead of sleeping (without the mutex held).
  std::function<void(std::chrono::milliseconds)> onSleep;

 private:
  std::vector<std::string> debug_;
  std::chrono::milliseconds slept_{0};
};

}  // namespace platform
