#include "engine/compression_cp.h"

#include "volume/block.h"
#include "winutil/exceptions.h"

CompressionCP::CompressionCP(std::uint32_t level, BlockChannel& in, BlockChannel& out,
                             qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out), level(level) {
  if (deflateInit(&stream, static_cast<int>(level)) != Z_OK)
    throw winutil::AgentException("zip stream init failed", WINUTIL_LOCATION);
}

CompressionCP::~CompressionCP() {
  if (deflateEnd(&stream) != Z_OK)
    winutil::Logger::instance()->log(winutil::ERROR) << "zip stream cleanup failed";
}

BlockPtr CompressionCP::consumeProduce(BlockPtr block) {
  try {
    block->deflate(level, stream);
    return block;
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error while compressing blocks: " << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Unknown exception while compressing blocks";
  }
  fail("CompressionCP failed");
}
