// The coders of the block transform stages: one zlib stream or one cipher
// context each, reused for every block of one worker.
#pragma once

#include "engine/block_transform_stage.h"
#include "volume/block.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

class Deflater : public BlockCoder {
 public:
  // Raises "zip stream init failed" when zlib refuses the level (0 to 9, or
  // all bits set for zlib's default).
  explicit Deflater(std::uint32_t level);
  ~Deflater() override;
  void apply(Block& block) override;

 private:
  std::uint32_t level;
  z_stream stream{};
};

class Inflater : public BlockCoder {
 public:
  // Raises "zip stream inflate init failed" when zlib refuses.
  Inflater();
  ~Inflater() override;
  void apply(Block& block) override;

 private:
  z_stream stream{};
};

// Blowfish-CBC under one key: keyed on its first block, then restarted at
// the IV for each block, which gives the bytes of a cipher set up afresh.
class BlockCipher : public BlockCoder {
 public:
  BlockCipher(BlockKey key, bool enciphering);
  void apply(Block& block) override;

 private:
  const BlockKey key;
  const bool enciphering;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context;
  bool prepared = false;
};
