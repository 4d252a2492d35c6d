// What tells one volume from another, whatever device it is on: the file
// system its first sector shows and that file system's serial number.
#pragma once

#include "peer/bytes.h"
#include "peer/cli/image.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kpeer {

struct VolumeIdentity {
    std::string fileSystem;  // "NTFS"
    uint64_t serial = 0;

    // "NTFS, serial number 0123456789ABCDEF".
    std::string text() const;
    bool operator==(const VolumeIdentity& o) const { return fileSystem == o.fileSystem && serial == o.serial; }
};

// The identity that the first bytes of a volume (its boot sector) show;
// nothing when they show no file system kpeer knows.
std::optional<VolumeIdentity> volumeIdentity(const peer::Bytes& firstSector);
// The identity of the volume an image was backed up from, by its block 0;
// nothing when that is not in use or shows no file system kpeer knows.
std::optional<VolumeIdentity> imageVolumeIdentity(const BlockFile& file, const Image& image);
// The identity's text, or "no file system kpeer knows".
std::string identityText(const std::optional<VolumeIdentity>& identity);

}  // namespace kpeer
