// The agent's partition list as the checks before a restore read it.
#pragma once

#include "peer/partition_exchange.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kpeer {

// The agent's list entry named `name`, a disk's when `disk` and a
// partition's or volume's otherwise; nothing when it lists none.
std::optional<peer::PartitionEntry> listedEntry(peer::Session& session, const std::string& name, bool disk);

// Whether `bytes` fit in a listed entry. The list gives whole KiB, cut
// down: anything below the next KiB may still fit.
inline bool holds(const peer::PartitionEntry& entry, uint64_t bytes) { return bytes / 1024 <= entry.sizeKB; }

}  // namespace kpeer
