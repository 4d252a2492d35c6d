#include "engine/decryption_cp.h"

#include "engine/block_key.h"
#include "winutil/exceptions.h"

DecryptionCP::DecryptionCP(const KeyMsg& key, BlockChannel& in, BlockChannel& out,
                           qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out),
      key(toBlockKey(key)),
      context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
  if (!context) throw winutil::AgentException("cipher context allocation failed", WINUTIL_LOCATION);
}

BlockPtr DecryptionCP::consumeProduce(BlockPtr block) {
  try {
    // The key schedule is built once, by the first block; each block then
    // restarts the cipher at the IV. A stage that never runs never keys it.
    if (!prepared) {
      Block::prepareDecryption(key, context.get());
      prepared = true;
    }
    block->decrypt(key, context.get());
    return block;
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error while decrypting blocks: " << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Unknown exception while decrypting blocks";
  }
  fail("block decryption failed");
}
