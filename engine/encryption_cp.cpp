/*
 * Builds the encrypting stage of a block pipeline. BlockTransformStage runs the given number of
 * workers between the two channels, and each worker gets its own BlockCipher made from one key
 * converted here.
 */
#include "engine/encryption_cp.h"

#include "engine/block_coders.h"
#include "engine/block_key.h"

EncryptionCP::EncryptionCP(const KeyMsg* key, BlockChannel& in, BlockChannel& out,
                           qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
                           unsigned workers)
    : BlockTransformStage({"Error while encrypting blocks: ",
                           "Unknown exception while encrypting blocks", "EncryptionCP failed"},
                          [blockKey = key ? toBlockKey(*key) : BlockKey{}] {
                            // Each call makes a fresh cipher from the captured key. A null key
                            // message leaves the capture as a default-built BlockKey.
                            return std::make_unique<BlockCipher>(blockKey, true);
                          },
                          workers, in, out, start, std::move(logger)) {}
