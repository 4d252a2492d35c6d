/*
 * Wraps the agent's partition list, fetched once per PartitionList, and answers two questions over
 * it: which entry has a given name and kind, and which mounted volume writing onto an entry might
 * overwrite. Both scan the stored entries linearly, and listedEntry builds a fresh list for a
 * single lookup.
 */
#include "peer/cli/listing.h"

namespace kpeer {

namespace {

// The group the list gives the volumes that are not one partition of one disk.
const std::string kDynamicGroup = "Dynamic Volumes";

std::string mountedAs(const peer::PartitionEntry& e) {
    return "mounted" + (e.mountPath.empty() ? "" : " as " + e.mountPath);
}

}  // namespace

PartitionList::PartitionList(peer::Session& session) : entries_(peer::listPartitions(session)) {}

const peer::PartitionEntry* PartitionList::find(const std::string& name, bool disk) const {
    for (const auto& e : entries_)
        if (bool(e.isDisk) == disk && e.name == name) return &e;
    return nullptr;
}

// The checks run in order and the first hit wins: a mounted partition itself, then a mounted
// partition whose parent is this disk (only the first listed is named), then any mounted dynamic
// volume, which a target of the dynamic group skips.
std::string PartitionList::mountedOn(const peer::PartitionEntry& target) const {
    if (!target.isDisk && target.mounted) return target.name + " is " + mountedAs(target);
    for (const auto& e : entries_)
        if (target.isDisk && !e.isDisk && e.mounted && e.parent == target.name)
            return target.name + " holds " + e.name + ", " + mountedAs(e);
    if (target.parent == kDynamicGroup) return "";
    for (const auto& e : entries_)
        if (!e.isDisk && e.mounted && e.parent == kDynamicGroup)
            return target.name + " may hold a part of the dynamic volume " + e.name + ", " + mountedAs(e) +
                   " (the agent's list does not show where its parts lie)";
    return "";
}

std::optional<peer::PartitionEntry> listedEntry(peer::Session& session, const std::string& name, bool disk) {
    const PartitionList list(session);
    if (const peer::PartitionEntry* e = list.find(name, disk)) return *e;
    return std::nullopt;
}

}  // namespace kpeer
