#include "engine/decryption_cp.h"

#include "engine/block_key.h"
#include "winutil/exceptions.h"

DecryptionCP::DecryptionCP(const KeyMsg& key, BlockChannel& in, BlockChannel& out,
                           qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out),
      key(toBlockKey(key)),
      context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
  if (!context) throw winutil::AgentException("cipher context allocation failed", WINUTIL_LOCATION);
  // The key schedule is built once; each block restarts at the IV.
  Block::prepareDecryption(this->key, context.get());
}

BlockPtr DecryptionCP::consumeProduce(BlockPtr block) {
  try {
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
