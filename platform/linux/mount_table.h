// <root>/mounts: the GUIDs of partition volumes by (disk signature, offset)
// and the mount points of volumes.
//   volume {guid} <signature, 8 hex digits> <offset in bytes>
//   mount <X:\ or folder path with its backslash> {guid}
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::host {

struct PartitionKey {
  std::uint32_t signature = 0;
  std::uint64_t offset = 0;
  std::uint32_t disk = 0;  // mixed into a derived GUID when the signature is 0
};

class MountTable {
 public:
  explicit MountTable(std::filesystem::path root);

  // The GUID of a partition volume: its line, or one derived from the key.
  std::string partitionGuid(const PartitionKey& key) const;
  // Writes lines for the partitions that have none.
  void recordPartitions(const std::vector<PartitionKey>& keys);

  // (mount point, guid) in file order.
  std::vector<std::pair<std::string, std::string>> mounts() const { return mounts_; }
  // Replaces the mount line of the point (case-insensitive), or adds one.
  void setMount(const std::string& point, const std::string& guid);
  void removeMount(const std::string& point);

 private:
  struct VolumeLine {
    std::string guid;
    std::uint32_t signature;
    std::uint64_t offset;
  };
  void load();
  void save() const;

  std::filesystem::path root_;
  std::vector<VolumeLine> volumes_;
  std::vector<std::pair<std::string, std::string>> mounts_;
};

// The GUID a partition gets when it has no line: stable for its key.
std::string derivedGuid(const PartitionKey& key);

// Case-insensitive ASCII comparison.
bool sameText(const std::string& a, const std::string& b);
std::string lowerText(std::string s);

}  // namespace platform::host
