// The decrypter of a restore: deciphers each block in place (Blowfish-CBC)
// with the key the request carries, or the connection's backup key.
#pragma once

#include "engine/block_transform_stage.h"

#include <memory>

class KeyMsg;

class DecryptionCP : public BlockTransformStage {
 public:
  DecryptionCP(const KeyMsg& key, BlockChannel& in, BlockChannel& out, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger, unsigned workers = defaultWorkers());
};
