// A host file or block device opened by descriptor, with whole-count
// positioned reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace platform::host {

class HostFile {
 public:
  // What names the same bytes whatever path opened them: the device number
  // of a block device, else the file system's device and inode.
  struct Identity {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
  };

  HostFile() = default;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  HostFile(HostFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HostFile& operator=(HostFile&& o) noexcept;
  ~HostFile();

  // Opens read-only or read-write; the error is mapped from errno.
  static Result<HostFile> open(const std::filesystem::path& path, bool writable);

  int fd() const { return fd_; }
  // The length of a file, or of a block device.
  Result<std::uint64_t> size() const;
  bool isBlockDevice() const;
  Identity identity() const;
  // The logical sector size of a block device; 0 for a file.
  std::uint32_t logicalSectorSize() const;
  // Reads up to count bytes at offset; short only at the end.
  Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) const;
  Result<std::size_t> writeAt(std::uint64_t offset, const std::uint8_t* buf,
                              std::size_t count) const;

 private:
  explicit HostFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::host
