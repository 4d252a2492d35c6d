// Feeds the stand-in change-tracking driver from the layer's own volume
// writes, as the real filter below every volume would.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Queues the driver record of a write of `length` bytes at `byteOffset` of
// the volume `volumeName` ("\\?\Volume{guid}", with or without its trailing
// backslash), in sectors of `bytesPerSector` bytes counted from the volume's
// start. The driver records every volume's writes while it is tracking (state
// not 0); a volume gets its id and its "\??\" name on its first write. A no-op
// when the driver is not installed, is not tracking, or the write is empty.
// Call it under the machine write lock, so that a snapshot and the queue agree.
void recordVolumeWrite(const std::string& volumeName, std::uint64_t byteOffset,
                       std::uint64_t length, std::uint32_t bytesPerSector = 512);

}  // namespace platform
