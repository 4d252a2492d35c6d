// The encryptor of a backup: enciphers each block in place with the
// connection's backup key (Blowfish-CBC). It is built even when it does not
// run, so it may be built without a key.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer_producer.h"
#include "volume/block.h"

#include <openssl/evp.h>

#include <memory>

class KeyMsg;

class EncryptionCP : public RequestStage<qon::ConsumerProducer<BlockPtr>> {
 public:
  EncryptionCP(const KeyMsg* key, BlockChannel& in, BlockChannel& out, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger);
  ~EncryptionCP() override;

  BlockPtr consumeProduce(BlockPtr block) override;

 private:
  BlockKey key;
  EVP_CIPHER_CTX* context;
};
