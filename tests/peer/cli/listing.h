// The agent's partition list as the checks before a restore read it.
#pragma once

#include "peer/partition_exchange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kpeer {

// The type of a volume entry on NTFS.
constexpr uint32_t kNtfsType = 4;

// The list, asked for once.
class PartitionList {
public:
    explicit PartitionList(peer::Session& session);

    // The entry named `name`, a disk's when `disk` and a partition's or
    // volume's otherwise; null when the list has none.
    const peer::PartitionEntry* find(const std::string& name, bool disk) const;
    // What the list shows of a mounted volume that writing onto `target`
    // may overwrite ("Disk 0 holds Disk 0 Partition 0, mounted as C:\");
    // empty when it shows none. A partition may be mounted itself, a disk
    // may hold mounted partitions; and either may carry a part of a mounted
    // volume of the "Dynamic Volumes" group, since the list does not say
    // where those lie.
    std::string mountedOn(const peer::PartitionEntry& target) const;

private:
    std::vector<peer::PartitionEntry> entries_;
};

// The agent's list entry named `name`, as PartitionList::find gives it.
std::optional<peer::PartitionEntry> listedEntry(peer::Session& session, const std::string& name, bool disk);

// Whether `bytes` fit in a listed entry. The list gives whole KiB, cut
// down: anything below the next KiB may still fit.
inline bool holds(const peer::PartitionEntry& entry, uint64_t bytes) { return bytes / 1024 <= entry.sizeKB; }

}  // namespace kpeer
