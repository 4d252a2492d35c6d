// A file replaced whole: written to a file beside it and put in place on
// commit, so a crash never leaves a partly written file. Opened by path, the
// file has no name until commit (where the file system can do that); in a
// caller's directory, and otherwise, it has a temporary name of its own.
#pragma once

#include "net/descriptor.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

class AtomicFile {
 public:
  AtomicFile(const std::filesystem::path& target, mode_t mode);
  // `name` in the directory open as `directory`, which must stay open until
  // the file is committed or destroyed; no link is followed in it.
  AtomicFile(int directory, std::string name, mode_t mode);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  // Each step returns false and sets the thread's last error on failure.
  bool open();
  bool write(const std::string& data) { return write(data.data(), data.size()); }
  bool write(const void* data, std::size_t count);
  // Flushes to disk and renames the temporary file over the target. Also
  // false when the target then holds another file: see replaced().
  bool commit();
  // Flushes to disk and gives the file the target's name only while that
  // name is free; false with FileExists when something holds it.
  bool commitNew();
  // After a failed commit: another file took the temporary name before the
  // rename and now holds the target's name.
  bool replaced() const { return replacedMeanwhile; }
  // The temporary file while it is open.
  int descriptor() const { return file.get(); }

 private:
  bool fail();
  void discard();
  bool flush();
  // Links the unnamed file in as `to`.
  bool linkIn(const std::string& to);

  Descriptor ownDirectory;  // the target's directory when opened by path
  std::filesystem::path directoryPath;
  int directory = -1;
  std::string name;
  std::string temporary;  // its name in the directory; "" when there is none
  bool unnamed = false;   // open with no name in the directory
  mode_t mode;
  Descriptor file;
  bool replacedMeanwhile = false;
};
