// The clusters that given files occupy on one volume, as runs of logical
// cluster numbers (cluster -> count), accumulated over the mapped files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class FileClusterMap {
 public:
  // `root`: the volume device path, without a trailing backslash.
  explicit FileClusterMap(const std::wstring& root);
  virtual ~FileClusterMap() = default;

  virtual void clear() { extents.clear(); }
  // Adds the runs of root + file; false (map unchanged) when the file cannot
  // be opened or its runs cannot be read.
  virtual bool mapFile(const std::wstring& file);

  // Ascending cluster order.
  const std::map<std::int64_t, std::int64_t>& getExtents() const { return extents; }

 private:
  std::wstring rootPath;
  std::map<std::int64_t, std::int64_t> extents;
};
