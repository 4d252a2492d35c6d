#include "peer/cli/listing.h"

namespace kpeer {

std::optional<peer::PartitionEntry> listedEntry(peer::Session& session, const std::string& name, bool disk) {
    for (auto& e : peer::listPartitions(session))
        if (bool(e.isDisk) == disk && e.name == name) return std::move(e);
    return std::nullopt;
}

}  // namespace kpeer
