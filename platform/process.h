// The running process and the machine it runs on: program path, OS identity,
// debugger output, secure random bytes, clocks, environment expansion and
// the per-thread component apartment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

enum class ProductType : std::uint8_t { Workstation = 1, DomainController = 2, Server = 3 };
enum class CpuArch : std::uint16_t { X86 = 0, Amd64 = 9, Other = 0xFFFF };

namespace suite {
constexpr std::uint32_t Enterprise = 0x2, Datacenter = 0x80, Personal = 0x200, Blade = 0x400;
}

struct OsVersion {
  std::uint32_t major = 0, minor = 0, build = 0;
  std::string servicePack;  // "" when none is installed
  std::uint32_t suiteMask = 0;
  ProductType product = ProductType::Workstation;
};

class Process {
 public:
  virtual ~Process() = default;
  // Full path of the running program's file.
  virtual Result<std::string> programPath() = 0;
  virtual std::string workingDirectory() = 0;
  // None when the version cannot be read.
  virtual std::optional<OsVersion> osVersion() = 0;
  virtual CpuArch nativeArchitecture() = 0;
  virtual bool serverR2() = 0;
  // One whole string per call.
  virtual void debugOutput(const std::string& text) = 0;
  // Thread-safe.
  virtual Status secureRandom(std::uint8_t* out, std::size_t size) = 0;
  // Milliseconds since boot; wraps at 32 bits.
  virtual std::uint32_t tickCount() = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // %NAME% replaced case-insensitively, unknown names left as they are;
  // InsufficientBuffer when the result needs more than maxChars - 1 characters.
  virtual Result<std::string> expandEnvironment(const std::string& text, std::size_t maxChars) = 0;
  // The calling thread enters or leaves the multithreaded apartment.
  virtual void enterApartment() = 0;
  virtual void leaveApartment() = 0;
  virtual bool inApartment() = 0;
  // The process-wide security settings, set once.
  virtual void secureProcess() = 0;
};

// Expands %NAME% by `lookup` with the system's rules (shared by the implementations),
// InsufficientBuffer as expandEnvironment says.
Result<std::string> expandVariables(const std::string& text, std::size_t maxChars,
                                    const std::function<std::optional<std::string>(const std::string&)>& lookup);

}  // namespace platform
