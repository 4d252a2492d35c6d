// A snapshot's diff area in <root>/snapshots, beside the index:
//   <object>.extents  the host pieces the volume's bytes were in when the
//                     snapshot was taken, one a line: <file offset> <length> <path>
//   <object>.map      mapped shared by every process: a 32-byte header
//                     ("KSNAPMAP", the volume's length, the chunk size, the
//                     failed flag) and one bit per chunk of the volume, set once
//                     the chunk's old bytes are in the diff file
//   <object>.diff     the old bytes of chunk i at i * chunk size (sparse)
// The map is written last: a snapshot device exists once its map does.
// Bits and the flag change under the machine write lock held exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/host_file.h"
#include "platform/linux/machine_volumes.h"

namespace platform::host {

class DiffArea {
 public:
  static constexpr std::uint32_t kChunkSize = 64 * 1024;

  // An empty diff area for a volume in `segments`: no byte is copied.
  static Status create(const std::filesystem::path& dir, const std::string& object,
                       const std::vector<Segment>& segments);
  static Result<std::unique_ptr<DiffArea>> open(const std::filesystem::path& dir,
                                                const std::string& object);
  static bool exists(const std::filesystem::path& dir, const std::string& object);
  // Marks the area failed without opening the rest of it.
  static void fail(const std::filesystem::path& dir, const std::string& object);
  // Marks the area failed, for handles still open on it, and deletes its files.
  static void remove(const std::filesystem::path& dir, const std::string& object);

  DiffArea(const DiffArea&) = delete;
  DiffArea& operator=(const DiffArea&) = delete;
  ~DiffArea();

  const std::vector<Segment>& segments() const { return segments_; }
  std::uint64_t length() const { return length_; }
  std::uint32_t chunkSize() const { return chunkSize_; }

  bool failed() const;
  // True when this call failed it.
  bool fail();
  bool preserved(std::uint64_t chunk) const;
  // Copies the chunk's bytes from the volume (its old bytes, read before a
  // write) into the diff file and sets its bit.
  Status preserve(std::uint64_t chunk);
  // Reads from the diff file: only the bytes of preserved chunks are there.
  Result<std::size_t> readPreserved(std::uint64_t offset, std::uint8_t* buf, std::size_t count) const;
  // The volume's bytes as they are now, through the pieces of the snapshot.
  VolumeBytes& live() const { return *live_; }

 private:
  DiffArea() = default;

  std::vector<Segment> segments_;
  std::uint64_t length_ = 0;
  std::uint32_t chunkSize_ = kChunkSize;
  std::uint8_t* map_ = nullptr;
  std::size_t mapSize_ = 0;
  HostFile diff_;
  std::shared_ptr<VolumeBytes> live_;
};

}  // namespace platform::host
