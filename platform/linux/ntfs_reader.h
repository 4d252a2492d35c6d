// The NTFS reader over libntfs-3g: a read-only mount through device
// operations of our own over a byte source.
#pragma once

#include "platform/ntfs.h"

namespace platform::host {

class NtfsReader : public Ntfs {
 public:
  Result<std::unique_ptr<NtfsVolume>> mount(std::shared_ptr<ByteSource> source) override;
};

}  // namespace platform::host
