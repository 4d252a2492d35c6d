// How far a saved partition table reaches on its disk.
#pragma once

#include "peer/partition_exchange.h"

#include <cstdint>
#include <vector>

namespace kpeer {

// The byte offset that a disk must reach for `sectors` to fit on it: the
// end of the last sector and of the last partition their boot records
// give, as the agent reads them (the master boot record at offset 0, and
// the chain of extended boot records its extended entries start; entries
// count 512-byte sectors). Records that are missing from `sectors` or have
// no boot signature give nothing.
uint64_t tableExtent(const std::vector<peer::PartitionSector>& sectors);

}  // namespace kpeer
