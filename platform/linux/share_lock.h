// Share modes across handles and processes: a flock per handle on
// <root>/locks/<device>.lock, exclusive for Share::None, shared otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/storage.h"

namespace platform::host {

class ShareLock {
 public:
  ShareLock() = default;
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;
  ShareLock(ShareLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ShareLock& operator=(ShareLock&& o) noexcept;
  ~ShareLock() { release(); }

  // SharingViolation (32) when another handle's mode excludes this one.
  static Result<ShareLock> acquire(const std::filesystem::path& root, const std::string& device,
                                   Share share);
  void release();

 private:
  explicit ShareLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::host
