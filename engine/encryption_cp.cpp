#include "engine/encryption_cp.h"

#include "engine/block_key.h"
#include "winutil/exceptions.h"

EncryptionCP::EncryptionCP(const KeyMsg* key, BlockChannel& in, BlockChannel& out,
                           qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out),
      key(key ? toBlockKey(*key) : BlockKey{}),
      context(EVP_CIPHER_CTX_new()) {
  if (!context) throw winutil::AgentException("cipher context allocation failed", WINUTIL_LOCATION);
}

EncryptionCP::~EncryptionCP() { EVP_CIPHER_CTX_free(context); }

BlockPtr EncryptionCP::consumeProduce(BlockPtr block) {
  try {
    block->encrypt(key, context);
    return block;
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error while encrypting blocks: " << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Unknown exception while encrypting blocks";
  }
  fail("EncryptionCP failed");
}
