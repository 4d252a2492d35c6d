#include "engine/inflate_cp.h"

#include "volume/block.h"
#include "winutil/exceptions.h"

InflateCP::InflateCP(BlockChannel& in, BlockChannel& out, qon::Latch& start,
                     std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out) {
  if (inflateInit(&stream) != Z_OK)
    throw winutil::AgentException("zip stream inflate init failed", WINUTIL_LOCATION);
}

InflateCP::~InflateCP() {
  if (inflateEnd(&stream) != Z_OK)
    winutil::Logger::instance()->log(winutil::ERROR) << "zip stream cleanup failed";
}

BlockPtr InflateCP::consumeProduce(BlockPtr block) {
  try {
    block->inflate(stream);
    return block;
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error while decompressing blocks: " << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Unknown exception while decompressing blocks";
  }
  fail("block inflation failed");
}
