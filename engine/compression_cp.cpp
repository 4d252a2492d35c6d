/*
 * Compression stage: each worker gets a Deflater of its own at the given level, and failures are
 * logged and reported with the compression texts.
 */
#include "engine/compression_cp.h"

#include "engine/block_coders.h"

// The level is captured by value, so every helper's coder built later in onStart gets it.
CompressionCP::CompressionCP(std::uint32_t level, BlockChannel& in, BlockChannel& out,
                             qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
                             unsigned workers)
    : BlockTransformStage({"Error while compressing blocks: ",
                           "Unknown exception while compressing blocks", "CompressionCP failed"},
                          [level] { return std::make_unique<Deflater>(level); }, workers, in, out,
                          start, std::move(logger)) {}
