// Fault injection from <root>/faults, one fault a line:
//   <device pattern> <operation>[@<byte offset>] <error number> [<times>]
// The pattern is matched case-insensitively against the device name as the
// caller gave it (* and ? wildcards; backslashes are plain characters), or
// "volumes" for the enumeration. The error number is decimal or 0x hex.
// Without <times> the fault fires every time; with it, that many times
// (the count is kept in the file). A fault with an offset fires only for a
// read or write whose byte range holds that offset.
// Each process keeps the parsed table per root and rereads it only when it
// changed: every change made through a table bumps a generation counter
// shared by all processes (<root>/locks/faults.gen, mapped), so a check costs
// no system call; an edit of the file by other means is seen by the tables
// built after it (each device open builds one).
// Operations: open, geometry, size, layout, reread, extents, length,
// ntfsGeometry, allocation, runs, seek, read, write, close, first, next,
// closeEnum, volumeAt, fileSystemName, preserve (a snapshot device's saving
// of old bytes before a write: the offset is the chunk's in the volume).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::host {

struct Fault {
  std::string pattern;
  std::string operation;
  std::optional<std::uint64_t> offset;
  Code code = 0;
  std::optional<std::uint32_t> times;

  std::string line() const;
  // Parses a line; none for a malformed one.
  static std::optional<Fault> parse(const std::string& line);
};

class FaultTable {
 public:
  explicit FaultTable(std::filesystem::path root);

  // The error of the first fault that matches, consumed; none when there is
  // no such fault.
  std::optional<Code> take(const std::string& device, const std::string& operation,
                           std::uint64_t offset = 0, std::uint64_t count = 0) const;

  std::vector<Fault> list() const;
  void add(const Fault& fault) const;
  void clear() const;

  class Cache;

 private:
  std::filesystem::path file() const { return root_ / "faults"; }
  // Rewrites the table under the lock, then tells every process.
  void replace(const std::vector<Fault>& faults) const;

  std::filesystem::path root_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace platform::host
