// The compressor of a backup: deflates each block in place with zlib.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer_producer.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

class CompressionCP : public RequestStage<qon::ConsumerProducer<BlockPtr>> {
 public:
  // Raises "zip stream init failed" when zlib refuses the level (0 to 9, or
  // all bits set for zlib's default).
  CompressionCP(std::uint32_t level, BlockChannel& in, BlockChannel& out, qon::Latch& start,
                std::shared_ptr<winutil::NetLogger> logger);
  ~CompressionCP() override;

  BlockPtr consumeProduce(BlockPtr block) override;

 private:
  std::uint32_t level;
  z_stream stream{};
};
