// A number every process of a machine root shares through a mapped file
// <root>/locks/<name>: a change made anywhere is seen without a system call.
// A root that does not exist is not created: the counter stays unmapped, and
// its users then reread what it guards at every look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::host {

class SharedCounter {
 public:
  SharedCounter(const std::filesystem::path& root, const std::string& name);
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;
  ~SharedCounter();

  bool mapped() const { return value_ != nullptr; }
  // False when the file was replaced or removed since it was mapped.
  bool current() const;
  std::uint64_t value() const;
  void bump();

 private:
  std::filesystem::path file_;
  std::uint64_t* value_ = nullptr;
  std::uint64_t device_ = 0, inode_ = 0;
};

// Tells whether a shared counter moved since the last look; an unmapped
// counter always has.
class CounterWatch {
 public:
  CounterWatch(const std::filesystem::path& root, const std::string& name) : counter_(root, name) {}
  bool moved() {
    const std::uint64_t now = counter_.value();
    if (counter_.mapped() && seen_ && *seen_ == now) return false;
    seen_ = now;
    return true;
  }
  // The next look finds it moved.
  void forget() { seen_.reset(); }

 private:
  SharedCounter counter_;
  std::optional<std::uint64_t> seen_;
};

}  // namespace platform::host
