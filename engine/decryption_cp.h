// The decrypter of a restore: deciphers each block in place (Blowfish-CBC)
// with the key the request carries, or the connection's backup key.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/consumer_producer.h"
#include "volume/block.h"

#include <openssl/evp.h>

#include <memory>

class KeyMsg;

class DecryptionCP : public RequestStage<qon::ConsumerProducer<BlockPtr>> {
 public:
  DecryptionCP(const KeyMsg& key, BlockChannel& in, BlockChannel& out, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger);

  BlockPtr consumeProduce(BlockPtr block) override;

 private:
  BlockKey key;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context;
  bool prepared = false;
};
