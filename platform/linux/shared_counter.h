// A number every process of a machine root shares through a mapped file
// <root>/locks/<name>: a change made anywhere is seen without a system call.
// A root that does not exist is not created: the counter stays unmapped, and
// its users then reread what it guards at every look.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace platform::host
