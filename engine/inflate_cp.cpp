/*
 * Builds the decompression stage of a restore pipeline. BlockTransformStage runs the given number
 * of workers between the two channels, each with its own Inflater, and reports failures with these
 * messages.
 */
#include "engine/inflate_cp.h"

#include "engine/block_coders.h"

InflateCP::InflateCP(BlockChannel& in, BlockChannel& out, qon::Latch& start,
                     std::shared_ptr<winutil::NetLogger> logger, unsigned workers)
    : BlockTransformStage({"Error while decompressing blocks: ",
                           "Unknown exception while decompressing blocks", "block inflation failed"},
                          [] { return std::make_unique<Inflater>(); }, workers, in, out, start,
                          std::move(logger)) {}
