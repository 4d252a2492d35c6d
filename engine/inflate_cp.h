// The inflater of a restore: inflates each compressed block in place with
// zlib; raw blocks pass unchanged.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer_producer.h"

#include <zlib.h>

#include <memory>

class InflateCP : public RequestStage<qon::ConsumerProducer<BlockPtr>> {
 public:
  // Raises "zip stream inflate init failed" when zlib refuses.
  InflateCP(BlockChannel& in, BlockChannel& out, qon::Latch& start,
            std::shared_ptr<winutil::NetLogger> logger);
  ~InflateCP() override;

  BlockPtr consumeProduce(BlockPtr block) override;

 private:
  z_stream stream{};
};
