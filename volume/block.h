// One volume block (cluster) on its way through a backup or restore
// pipeline, with its read, compress and encrypt transforms. Each transform
// replaces the data buffer and does nothing when the block is already in
// the state it would produce.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
class RawHandle;
}

// The symmetric key of block encryption: 4 to 16 key bytes and an 8-byte IV.
struct BlockKey {
  std::vector<std::uint8_t> key;
  std::array<std::uint8_t, 8> iv{};
};

class Block {
 public:
  static constexpr std::size_t digestLength = 16;
  static constexpr std::size_t cipherBlockLength = 8;

  struct View {
    const std::uint8_t* data;
    std::size_t length;
  };

  // A raw block of `capacity` zero bytes for cluster `blockNumber`.
  Block(std::uint64_t capacity, std::uint64_t blockNumber);
  // A block as received from a block stream: `data` holds its length bytes.
  Block(std::uint64_t capacity, std::uint64_t blockNumber, std::vector<std::uint8_t> data,
        bool compressed, bool encrypted);

  // Reads the raw cluster at blockNumber times capacity through `file`.
  void load(platform::RawHandle& file, std::uint64_t blockNumber);
  // Takes capacity bytes of raw cluster data read elsewhere.
  void loadFrom(const std::uint8_t* raw);
  // The stream carries the level; `level` is not used.
  void deflate(std::uint32_t level, z_stream& stream);
  void inflate(z_stream& stream);
  void encrypt(const BlockKey& key, EVP_CIPHER_CTX* context);
  void decrypt(const BlockKey& key, EVP_CIPHER_CTX* context);
  // Key `context` once for enciphering (deciphering) under `key`: encrypt
  // (decrypt) with this key and context then restarts the cipher at the IV
  // only, which gives the same bytes. `key` must stay alive and unchanged
  // while the context is used.
  static void prepareEncryption(const BlockKey& key, EVP_CIPHER_CTX* context);
  static void prepareDecryption(const BlockKey& key, EVP_CIPHER_CTX* context);
  // Sets the digest to the MD5 of the data buffer over capacity bytes.
  void computeDigest();

  View getData() const { return {data_.data(), static_cast<std::size_t>(length_)}; }
  View getDigest() const { return {digest_.data(), digest_.size()}; }
  bool isLoaded() const { return loaded_; }
  bool isCompressed() const { return compressed_; }
  bool isEncrypted() const { return encrypted_; }
  std::uint64_t getCapacity() const { return capacity_; }
  std::uint64_t getLength() const { return length_; }
  std::uint64_t getBlockNumber() const { return blockNumber_; }

 private:
  void seekToBlock(platform::RawHandle& file);
  // Reads capacity bytes at the current position, retrying the transient
  // errors; fills the buffer with zeros when they persist.
  void readRetrying(platform::RawHandle& file);
  static void setupCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering);
  static void prepareCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering);
  // Restarts a context prepared for this key and direction at the IV; sets
  // up any other context afresh.
  static void startCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering);
  void replaceData(std::vector<std::uint8_t> buffer, std::uint64_t length);

  bool loaded_ = false;
  bool compressed_ = false;
  bool encrypted_ = false;
  std::uint64_t capacity_;
  std::uint64_t length_;
  std::uint64_t blockNumber_;
  std::array<std::uint8_t, digestLength> digest_{};
  std::vector<std::uint8_t> data_;
};
