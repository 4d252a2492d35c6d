/*
 * Decryption stage: the request's key is converted once, when the stage is built, and captured by
 * value, so every worker's BlockCipher uses the same block key.
 */
#include "engine/decryption_cp.h"

#include "engine/block_coders.h"
#include "engine/block_key.h"

DecryptionCP::DecryptionCP(const KeyMsg& key, BlockChannel& in, BlockChannel& out,
                           qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
                           unsigned workers)
    : BlockTransformStage({"Error while decrypting blocks: ",
                           "Unknown exception while decrypting blocks", "block decryption failed"},
                          [blockKey = toBlockKey(key)] {
                            // Called once in the constructor and once for each helper when the
                            // stage starts.
                            return std::make_unique<BlockCipher>(blockKey, false);
                          },
                          workers, in, out, start, std::move(logger)) {}
