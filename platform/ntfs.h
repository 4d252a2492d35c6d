// NTFS metadata: cluster geometry, the allocation bitmap and the cluster
// runs of a file, read from a byte source (a volume on a disk, a block
// device or a snapshot copy). Read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct NtfsGeometry {
  std::uint64_t totalClusters = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t bytesPerCluster = 0;
};

// One answer of the allocation-bitmap request.
//   start     = fromCluster rounded down to a multiple of 8;
//   bitsToEnd = total clusters - start (the bitmap size from start);
//   bits      = the first min(bitsToEnd, maxBits) bits as whole bytes, bit k
//               of the chunk in byte k/8 at bit k%8 (least significant first);
//   more      = bitsToEnd > maxBits (the "more data" answer; the call itself
//               succeeds).
struct BitmapChunk {
  std::uint64_t start = 0;
  std::uint64_t bitsToEnd = 0;
  std::vector<std::uint8_t> bits;
  bool more = false;
};

// One run of a file: its clusters end at virtual cluster nextVcn (the run
// starts where the previous one ended, the first at RunChunk::startVcn) and
// lie from logical cluster lcn on; lcn -1 is a run with no clusters (sparse).
struct Run {
  std::uint64_t nextVcn = 0;
  std::int64_t lcn = 0;
};

// The runs of a file from startVcn on: at most maxRuns of them;
// more = the file has further runs (the "more data" answer: ask again with
// more room). The call itself succeeds.
struct RunChunk {
  std::uint64_t startVcn = 0;
  std::vector<Run> runs;
  bool more = false;
};

// A file opened on a volume for its attributes.
class VolumeFile {
 public:
  virtual ~VolumeFile() = default;
  // HandleEof (38) for a file whose data is resident or empty.
  virtual Result<RunChunk> runs(std::uint64_t fromVcn, std::size_t maxRuns) = 0;
};

// Bytes of a volume, read at absolute offsets; a read past the end is short.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) = 0;
};

// A mounted NTFS volume. Its geometry comes from the boot sector, without a
// mount.
class NtfsVolume {
 public:
  virtual ~NtfsVolume() = default;
  virtual Result<BitmapChunk> allocation(std::uint64_t fromCluster, std::uint64_t maxBits) = 0;
  // path inside the volume, "\" separated, case-insensitive ("\pagefile.sys").
  // FileNotFound when missing, AccessDenied for a directory.
  virtual Result<std::unique_ptr<VolumeFile>> openFile(const std::string& path) = 0;
};

// The reader: mounts a byte source read-only. Hibernated, unclean and
// snapshot volumes mount too. A source that holds no NTFS volume fails with
// InvalidFunction (1).
class Ntfs {
 public:
  virtual ~Ntfs() = default;
  virtual Result<std::unique_ptr<NtfsVolume>> mount(std::shared_ptr<ByteSource> source) = 0;
};

}  // namespace platform
