// The cluster geometry of an NTFS volume from its boot sector alone, as the
// mounted file system answers it: nothing past the first sector is read, so
// a volume whose metadata is being written still answers.
#pragma once

#include "platform/ntfs.h"

namespace platform::host {

// InvalidFunction (1) when the first sector holds no sound NTFS boot sector.
Result<NtfsGeometry> bootSectorGeometry(ByteSource& source);

}  // namespace platform::host
