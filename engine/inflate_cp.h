// The inflater of a restore: inflates each compressed block in place with
// zlib; raw blocks pass unchanged.
#pragma once

#include "engine/block_transform_stage.h"

#include <memory>

class InflateCP : public BlockTransformStage {
 public:
  // Raises "zip stream inflate init failed" when zlib refuses.
  InflateCP(BlockChannel& in, BlockChannel& out, qon::Latch& start,
            std::shared_ptr<winutil::NetLogger> logger, unsigned workers = defaultWorkers());
};
