// A file replaced whole: written to a temporary file beside it and renamed
// over it on commit, so a crash never leaves a partly written file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

class AtomicFile {
 public:
  AtomicFile(std::filesystem::path target, mode_t mode);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  // Each step returns false and sets the thread's last error on failure.
  bool open();
  bool write(const std::string& data) { return write(data.data(), data.size()); }
  bool write(const void* data, std::size_t count);
  // Flushes to disk and renames the temporary file over the target.
  bool commit();
  // Where the bytes go until the commit; "" before open.
  const std::string& temporaryPath() const { return temporary; }

 private:
  bool fail();
  void discard();

  std::filesystem::path target;
  std::string temporary;
  mode_t mode;
  int fd = -1;
};
