// Small host-file helpers of the Linux implementation: whole-file reads,
// atomic replacement and advisory locks.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace platform::host {

// The whole file; FileNotFound / PathNotFound / AccessDenied as errno says.
Result<std::string> readFile(const std::filesystem::path& path);
// Writes a temporary file beside `path` and renames it over `path`.
Status replaceFile(const std::filesystem::path& path, const std::string& content);
// Appends with one write.
Status appendFile(const std::filesystem::path& path, const std::string& content);

// <root>/locks/<name>, the directory created when missing.
std::filesystem::path lockFile(const std::filesystem::path& root, const std::string& name);

// flock on a lock file (created when missing), released by the destructor.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, bool exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Success, or the error of opening or locking.
  Status status() const { return status_; }

 private:
  int fd_ = -1;
  Status status_;
};

}  // namespace platform::host
