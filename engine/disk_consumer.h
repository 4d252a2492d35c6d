// The writer of a restore: writes each block at its place in the partition
// and closes the partition when its stream ends.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer.h"

#include <memory>

class RestorePartition;

class DiskConsumer : public RequestStage<qon::Consumer<BlockPtr>> {
 public:
  DiskConsumer(RestorePartition* partition, BlockChannel& in, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger);

  void consume(BlockPtr block) override;
  // Closes the partition, whether the stream ended or was aborted.
  void onDone() override;

 private:
  RestorePartition* partition;
};
