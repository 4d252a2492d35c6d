#include "peer/cli/volume_identity.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace kpeer {

namespace {

// The NTFS boot sector: its OEM name at byte 3 (what the agent lists a
// volume as NTFS by) and its 64-bit serial number, little-endian, at 0x48.
constexpr std::size_t kOemName = 3, kSerial = 0x48;
const std::string kNtfsName = "NTFS    ";

}  // namespace

std::string VolumeIdentity::text() const {
    std::ostringstream out;
    out << fileSystem << ", serial number " << std::uppercase << std::hex << std::setw(16) << std::setfill('0')
        << serial;
    return out.str();
}

std::optional<VolumeIdentity> volumeIdentity(const peer::Bytes& sector) {
    if (sector.size() < kSerial + 8 || sector.compare(kOemName, kNtfsName.size(), kNtfsName) != 0)
        return std::nullopt;
    uint64_t serial = 0;
    for (std::size_t i = 8; i-- > 0;) serial = serial << 8 | static_cast<unsigned char>(sector[kSerial + i]);
    return VolumeIdentity{"NTFS", serial};
}

std::optional<VolumeIdentity> imageVolumeIdentity(const BlockFile& file, const Image& image) {
    if (!image.inUse(0)) return std::nullopt;
    return volumeIdentity(file.read(0, std::min<uint64_t>(image.blockSize, image.byteSize())));
}

std::string identityText(const std::optional<VolumeIdentity>& identity) {
    return identity ? identity->text() : "no file system kpeer knows";
}

}  // namespace kpeer
