// The encryptor of a backup: enciphers each block in place with the
// connection's backup key (Blowfish-CBC). It is built even when it does not
// run, so it may be built without a key.
#pragma once

#include "engine/block_transform_stage.h"

#include <memory>

class KeyMsg;

class EncryptionCP : public BlockTransformStage {
 public:
  EncryptionCP(const KeyMsg* key, BlockChannel& in, BlockChannel& out, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger, unsigned workers = defaultWorkers());
};
