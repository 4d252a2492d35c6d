/*
 * Creates and frees the per-worker zlib streams and cipher context that the transform stages
 * reuse, and passes each block to Block's own deflate, inflate, encrypt or decrypt. Constructors
 * raise AgentException when zlib or OpenSSL refuses, and destructors only log cleanup failures.
 */
#include "engine/block_coders.h"

#include "winutil/exceptions.h"
#include "winutil/logger.h"

Deflater::Deflater(std::uint32_t level) : level(level) {
  if (deflateInit(&stream, static_cast<int>(level)) != Z_OK)
    throw winutil::AgentException("zip stream init failed", WINUTIL_LOCATION);
}

Deflater::~Deflater() {
  if (deflateEnd(&stream) != Z_OK)
    winutil::Logger::instance()->log(winutil::ERROR) << "zip stream cleanup failed";
}

void Deflater::apply(Block& block) { block.deflate(level, stream); }

Inflater::Inflater() {
  if (inflateInit(&stream) != Z_OK)
    throw winutil::AgentException("zip stream inflate init failed", WINUTIL_LOCATION);
}

Inflater::~Inflater() {
  if (inflateEnd(&stream) != Z_OK)
    winutil::Logger::instance()->log(winutil::ERROR) << "zip stream cleanup failed";
}

void Inflater::apply(Block& block) { block.inflate(stream); }

BlockCipher::BlockCipher(BlockKey key, bool enciphering)
    : key(std::move(key)), enciphering(enciphering), context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
  if (!context) throw winutil::AgentException("cipher context allocation failed", WINUTIL_LOCATION);
}

void BlockCipher::apply(Block& block) {
  // A stage that never sees a block never sets up its key.
  if (!prepared) {
    if (enciphering)
      Block::prepareEncryption(key, context.get());
    else
      Block::prepareDecryption(key, context.get());
    // Set only after preparation returns, so a preparation that throws is tried again on the next
    // block.
    prepared = true;
  }
  if (enciphering)
    block.encrypt(key, context.get());
  else
    block.decrypt(key, context.get());
}
