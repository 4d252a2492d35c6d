// The compressor of a backup: deflates each block in place with zlib.
#pragma once

#include "engine/block_transform_stage.h"

#include <cstdint>
#include <memory>

class CompressionCP : public BlockTransformStage {
 public:
  // Raises "zip stream init failed" when zlib refuses the level (0 to 9, or
  // all bits set for zlib's default).
  CompressionCP(std::uint32_t level, BlockChannel& in, BlockChannel& out, qon::Latch& start,
                std::shared_ptr<winutil::NetLogger> logger, unsigned workers = defaultWorkers());
};
