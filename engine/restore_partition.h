// Writes restored blocks into one partition-sized window of a device held
// open for writing and not shared: block n covers the `capacity` bytes from
// start + n * capacity on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Block;

namespace platform {
class RawHandle;
}

class RestorePartition {
 public:
  // Opens the volume device; raises "Could not open disk: ..." on failure.
  RestorePartition(const std::string& devicePath, std::uint64_t start, std::uint64_t length);
  RestorePartition(const RestorePartition&) = delete;
  RestorePartition& operator=(const RestorePartition&) = delete;
  ~RestorePartition();

  // Closes the handle once; later calls do nothing.
  void close();
  void seek(std::uint64_t offset);
  // Refuses blocks still compressed or enciphered, blocks whose data is not
  // exactly their size and blocks outside the window; seeks only when the
  // block does not follow the last.
  void writeBlock(const std::shared_ptr<Block>& block);

 private:
  std::unique_ptr<platform::RawHandle> disk;
  std::uint64_t currentOffset = 0;
  std::uint64_t partitionStart;
  std::uint64_t partitionLength;
};
