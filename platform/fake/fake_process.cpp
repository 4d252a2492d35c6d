/*
 * Answers each process query from public fields guarded by the one mutex, records debug output and
 * sleep time, and keeps apartment entry as a per-thread counter.
 */
#include "platform/fake/fake_process.h"

#include <random>
#include <thread>

#include "platform/registry_tree.h"

namespace platform {

namespace {
// Shared by all FakeProcess objects but kept per thread, so entering on one thread is not seen on
// another.
thread_local int apartmentDepth = 0;
}

Result<std::string> FakeProcess::programPath() {
  std::lock_guard<std::mutex> lock(mutex);
  if (programPathError) return Result<std::string>::failure(programPathError);
  return program;
}

std::string FakeProcess::workingDirectory() {
  std::lock_guard<std::mutex> lock(mutex);
  return cwd;
}

std::optional<OsVersion> FakeProcess::osVersion() {
  std::lock_guard<std::mutex> lock(mutex);
  return version;
}

CpuArch FakeProcess::nativeArchitecture() {
  std::lock_guard<std::mutex> lock(mutex);
  return arch;
}

bool FakeProcess::serverR2() {
  std::lock_guard<std::mutex> lock(mutex);
  return r2;
}

void FakeProcess::debugOutput(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  debug_.push_back(text);
}

Status FakeProcess::secureRandom(std::uint8_t* out, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  if (randomError) return Status::failure(randomError);
  // Static, so every FakeProcess and call draw from one fixed-seed sequence; bytes depend only on
  // how many were drawn before.
  static std::mt19937 gen(12345);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(gen());
  return Status::success();
}

std::uint32_t FakeProcess::tickCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return ticks;
}

void FakeProcess::sleepFor(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex);
    slept_ += duration;
    // The hook runs without the lock so it may touch the fields; slept_ grows whether or not a
    // hook is set.
    hook = onSleep;
  }
  if (hook)
    hook(duration);
  else
    std::this_thread::yield();
}

Result<std::string> FakeProcess::expandEnvironment(const std::string& text, std::size_t maxChars) {
  std::lock_guard<std::mutex> lock(mutex);
  return expandVariables(text, maxChars, [&](const std::string& name) -> std::optional<std::string> {
    // When two keys fold alike, the first in map order wins.
    for (const auto& [k, v] : environment)
      if (foldCase(k) == foldCase(name)) return v;
    return std::nullopt;
  });
}

void FakeProcess::enterApartment() { ++apartmentDepth; }
void FakeProcess::leaveApartment() {
  if (apartmentDepth > 0) --apartmentDepth;
}
bool FakeProcess::inApartment() { return apartmentDepth > 0; }

void FakeProcess::secureProcess() {
  std::lock_guard<std::mutex> lock(mutex);
  ++secureCalls;
}

std::vector<std::string> FakeProcess::debugLines() const {
  // The mutex is a public non-mutable field, so const members cast away const to lock it.
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex));
  return debug_;
}

std::chrono::milliseconds FakeProcess::slept() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex));
  return slept_;
}

}  // namespace platform
