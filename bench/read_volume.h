// The backup's disk reader over every in-use cluster of a volume, into a
// stage that only counts the bytes: what the reader benchmarks time.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/disk_producer.h"
#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/volume.h"

// The bytes read, or nothing when the reading failed.
inline std::optional<std::uint64_t> readUsedBlocks(Volume& volume, BlockMap& used) {
  class Sink : public RequestStage<qon::Consumer<BlockPtr>> {
   public:
    Sink(BlockChannel& in, qon::Latch& start) : RequestStage(nullptr, start, in) {}
    void consume(BlockPtr block) override { bytes += block->getLength(); }
    std::uint64_t bytes = 0;
  };
  Pipeline pipeline;
  BlockChannel& read = pipeline.addChannel();
  auto& disk = pipeline.make<DiskProducer>(volume, used, read, pipeline.latch(), nullptr, nullptr);
  auto& sink = pipeline.make<Sink>(read, pipeline.latch());
  pipeline.start(disk);
  pipeline.start(sink);
  pipeline.run();
  if (!disk.isFinished() || pipeline.anyFailed()) return std::nullopt;
  return sink.bytes;
}
