/*
 * Implements Block as a buffer of capacity bytes for one cluster, whose valid prefix is length_,
 * moved between raw, compressed and encrypted forms. load seeks to blockNumber times capacity and
 * reads with retries, zero-filling the buffer when transient errors persist. deflate and inflate
 * run one Z_FINISH pass through a caller-owned z_stream and reset it afterwards; encrypt and
 * decrypt run a whole pass through a caller-owned EVP context. Each transform builds a new buffer,
 * swaps it in through replaceData and flips its flag, returning at once when the flag already
 * shows the target form. A context tagged by prepareEncryption or prepareDecryption with the key's
 * address is only rewound to the IV for each block instead of being keyed again.
 */
#include "volume/block.h"

#include <algorithm>
#include <string>

#include "platform/error.h"
#include "platform/storage.h"
#include "winutil/crypto_providers.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace {

// Total read attempts, the first one included.
constexpr int readTries = 3;

// Only these codes count as transient; any other read error throws at once.
bool isRetriedReadError(platform::Code code) {
  return code == platform::err::Crc || code == platform::err::SemTimeout ||
         code == platform::err::IoDevice;
}

winutil::LogStream warn() { return winutil::Logger::instance()->log(winutil::WARN); }
winutil::LogStream error() { return winutil::Logger::instance()->log(winutil::ERROR); }

const char* cipherSetupError(bool enciphering) {
  return enciphering ? "error setting up block encryption" : "error setting up block decryption";
}

}  // namespace

// Length equals capacity: a fresh block is a full cluster of zeros.
Block::Block(std::uint64_t capacity, std::uint64_t blockNumber)
    : capacity_(capacity), length_(capacity), blockNumber_(blockNumber), data_(capacity, 0) {}

// Length is the size of the received bytes, which for compressed or encrypted data differs from
// capacity.
Block::Block(std::uint64_t capacity, std::uint64_t blockNumber, std::vector<std::uint8_t> data,
             bool compressed, bool encrypted)
    : compressed_(compressed),
      encrypted_(encrypted),
      capacity_(capacity),
      length_(data.size()),
      blockNumber_(blockNumber),
      data_(std::move(data)) {}

// The buffer may be longer than length (cipher outputs reserve an extra cipher block); only the
// first length bytes count, which is all getData exposes.
void Block::replaceData(std::vector<std::uint8_t> buffer, std::uint64_t length) {
  data_ = std::move(buffer);
  length_ = length;
}

void Block::load(platform::RawHandle& file, std::uint64_t blockNumber) {
  // A block built from shorter stream data has too small a buffer to take a whole cluster, so it
  // cannot be loaded.
  if (data_.size() < capacity_)
    throw winutil::DiskException("Error allocating memory to hold sector malloc returned NULL",
                                 false, WINUTIL_LOCATION);
  // blockNumber_ is set before the seek because seekToBlock computes the offset from it.
  blockNumber_ = blockNumber;
  seekToBlock(file);
  readRetrying(file);
  loaded_ = true;
}

void Block::loadFrom(const std::uint8_t* raw) {
  data_.assign(raw, raw + capacity_);
  length_ = capacity_;
  loaded_ = true;
}

void Block::seekToBlock(platform::RawHandle& file) {
  // The byte offset is blockNumber times capacity: cluster 10 of a 4096-byte volume starts at byte
  // 40960.
  if (!file.seek(blockNumber_ * capacity_))
    throw winutil::DiskException("Failed to set file pointer", true, WINUTIL_LOCATION);
}

void Block::readRetrying(platform::RawHandle& file) {
  platform::Code lastFailure = 0;
  for (int attempt = 1; attempt <= readTries; ++attempt) {
    auto read = file.read(data_.data(), static_cast<std::size_t>(capacity_));
    if (read) {
      // A short read leaves no stale bytes behind it.
      std::fill(data_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*read, capacity_)),
                data_.begin() + static_cast<std::ptrdiff_t>(capacity_), 0);
      // attempt counts from 1, so a read that succeeds on the third try reports 3 tries along with
      // the error the previous try returned.
      if (attempt > 1)
        warn() << "Successfully read block " << blockNumber_ << " after " << attempt
               << " tries.  Earlier reads failed with error: "
               << winutil::systemMessage(lastFailure);
      return;
    }
    lastFailure = read.error();
    if (!isRetriedReadError(lastFailure))
      throw winutil::DiskException(
          "Failed to read block " + std::to_string(blockNumber_) + ": " +
              winutil::systemMessage(lastFailure),
          false, WINUTIL_LOCATION);
    // The file position after a failed read is not to be trusted.
    if (attempt < readTries) seekToBlock(file);
  }
  // All tries failed with transient errors: the buffer is zeroed and load still marks the block
  // loaded, so a persistent CRC error yields a block of zeros rather than an exception.
  warn() << "Failed to read block " << blockNumber_ << ": " << winutil::systemMessage(lastFailure);
  std::fill(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(capacity_), 0);
}

// Hashes the buffer rather than only length_ bytes, capped at capacity; the reported size is not
// needed because digest_ already has room for the 16 bytes of MD5.
void Block::computeDigest() {
  unsigned int size = 0;
  const std::size_t n = std::min<std::size_t>(data_.size(), static_cast<std::size_t>(capacity_));
  if (EVP_Digest(data_.data(), n, digest_.data(), &size, winutil::md5(), nullptr) != 1)
    throw winutil::AgentException("error computing block digest", WINUTIL_LOCATION);
}

void Block::deflate(std::uint32_t /*level*/, z_stream& stream) {
  if (compressed_) return;
  // Output is limited to capacity bytes, so data that would not shrink cannot finish in this
  // single pass.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity_));
  stream.next_in = data_.data();
  stream.avail_in = static_cast<uInt>(length_);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call must compress the whole block; Z_OK means the output space ran out first.
  const int result = ::deflate(&stream, Z_FINISH);
  const std::uint64_t produced = capacity_ - stream.avail_out;
  if (result == Z_STREAM_END || result == Z_OK) {
    // Only a finished stream smaller than the input replaces the data: a 4096-byte block deflating
    // to 900 bytes becomes compressed with length 900, while one needing 4096 or more stays raw,
    // without error.
    if (result == Z_STREAM_END && produced < length_) {
      replaceData(std::move(out), produced);
      compressed_ = true;
    }
    // The stream is reset after every block so the next block starts an independent stream.
    if (deflateReset(&stream) != Z_OK)
      throw winutil::AgentException("error during deflateReset", WINUTIL_LOCATION);
    return;
  }
  if (result == Z_STREAM_ERROR)
    error() << "compression stream data structure error during deflate";
  else if (result == Z_BUF_ERROR)
    error() << "buffer error during deflate";
  else
    error() << "unknown error during deflate: " << result;
  // The stream is reset before throwing so the caller can keep using it.
  if (deflateReset(&stream) != Z_OK)
    throw winutil::AgentException("error during deflateReset", WINUTIL_LOCATION);
  throw winutil::AgentException("error during block deflation", WINUTIL_LOCATION);
}

void Block::inflate(z_stream& stream) {
  if (!compressed_) return;
  // A block inflates to at most capacity bytes; a stream that needs more fails here instead of
  // growing the buffer.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity_));
  stream.next_in = data_.data();
  stream.avail_in = static_cast<uInt>(length_);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = ::inflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    compressed_ = false;
    // The new length is the bytes actually produced, which can be below capacity.
    replaceData(std::move(out), capacity_ - stream.avail_out);
    if (inflateReset(&stream) != Z_OK)
      throw winutil::AgentException("error during inflateReset", WINUTIL_LOCATION);
    return;
  }
  // Any other result, Z_OK included, means the block did not inflate in one pass.
  switch (result) {
    case Z_DATA_ERROR: error() << "corrupt data detected during inflate"; break;
    case Z_STREAM_ERROR: error() << "compression stream data structure error during inflate"; break;
    case Z_MEM_ERROR: error() << "ran out of memory during inflate"; break;
    case Z_BUF_ERROR: error() << "output buffer too small for inflated data"; break;
    default: error() << "unknown error during inflate"; break;
  }
  if (inflateReset(&stream) != Z_OK)
    throw winutil::AgentException("error during inflateReset", WINUTIL_LOCATION);
  throw winutil::AgentException("error during block inflation", WINUTIL_LOCATION);
}

void Block::setupCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering) {
  const int enc = enciphering ? 1 : 0;
  // The cipher is chosen without a key, then the key length is set from key.key, and only then are
  // key and IV loaded; setting the length before the key is what lets a key of this size be used
  // instead of the cipher's default length.
  if (EVP_CipherInit_ex(context, winutil::blowfishCbc(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.key.size())) != 1 ||
      EVP_CipherInit_ex(context, nullptr, nullptr, key.key.data(), key.iv.data(), enc) != 1)
    throw winutil::AgentException(cipherSetupError(enciphering), WINUTIL_LOCATION);
}

void Block::encrypt(const BlockKey& key, EVP_CIPHER_CTX* context) {
  if (encrypted_) return;
  // The enciphered form is at most one cipher block longer than the input.
  if (length_ > capacity_)
    throw winutil::AgentException("encrypted data larger than expected", WINUTIL_LOCATION);
  startCipher(key, context, true);
  // One extra cipher block for padding: a full 4096-byte block enciphers to 4104 bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity_) + cipherBlockLength);
  int updated = 0;
  if (EVP_EncryptUpdate(context, out.data(), &updated, data_.data(), static_cast<int>(length_)) != 1)
    throw winutil::AgentException("error in encrypt update", WINUTIL_LOCATION);
  int finished = 0;
  if (EVP_EncryptFinal_ex(context, out.data() + updated, &finished) != 1)
    throw winutil::AgentException("error in encrypt final", WINUTIL_LOCATION);
  encrypted_ = true;
  replaceData(std::move(out), static_cast<std::uint64_t>(updated) + static_cast<std::uint64_t>(finished));
}

void Block::prepareCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering) {
  // A reset clears the mark, so only this call lets a transform skip the key setup.
  EVP_CIPHER_CTX_reset(context);
  setupCipher(key, context, enciphering);
  // The tag is the key's address, so startCipher recognises only this same BlockKey object, not an
  // equal copy, and the key must outlive the context's use.
  EVP_CIPHER_CTX_set_app_data(context, const_cast<BlockKey*>(&key));
}

void Block::prepareEncryption(const BlockKey& key, EVP_CIPHER_CTX* context) {
  prepareCipher(key, context, true);
}

void Block::prepareDecryption(const BlockKey& key, EVP_CIPHER_CTX* context) {
  prepareCipher(key, context, false);
}

void Block::startCipher(const BlockKey& key, EVP_CIPHER_CTX* context, bool enciphering) {
  const int enc = enciphering ? 1 : 0;
  // A matching tag and direction mean the key is already set: re-initialising with the IV alone
  // restarts the CBC chain, so every block is enciphered from the same IV.
  if (EVP_CIPHER_CTX_get_app_data(context) == &key && EVP_CIPHER_CTX_is_encrypting(context) == enc) {
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, key.iv.data(), enc) != 1)
      throw winutil::AgentException(cipherSetupError(enciphering), WINUTIL_LOCATION);
    return;
  }
  // Any other context is keyed from scratch; the reset also drops a tag left by an earlier key.
  EVP_CIPHER_CTX_reset(context);
  setupCipher(key, context, enciphering);
}

void Block::decrypt(const BlockKey& key, EVP_CIPHER_CTX* context) {
  if (!encrypted_) return;
  // The length of a restore block comes from the server.
  if (length_ > capacity_ + cipherBlockLength)
    throw winutil::AgentException("encrypted block of " + std::to_string(length_) +
                                      " bytes is larger than its capacity of " +
                                      std::to_string(capacity_) + " bytes allows",
                                  WINUTIL_LOCATION);
  startCipher(key, context, false);
  // Sized like encrypt's output: capacity plus one cipher block.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity_) + cipherBlockLength);
  int updated = 0;
  if (EVP_DecryptUpdate(context, out.data(), &updated, data_.data(), static_cast<int>(length_)) != 1)
    throw winutil::AgentException("error in decrypt update", WINUTIL_LOCATION);
  // The final step only adds bytes, so output already past capacity after update fails before it.
  if (static_cast<std::uint64_t>(updated) > capacity_)
    throw winutil::AgentException("decrypted data larger than expected", WINUTIL_LOCATION);
  int finished = 0;
  if (EVP_DecryptFinal_ex(context, out.data() + updated, &finished) != 1)
    throw winutil::AgentException("error in decrypt final", WINUTIL_LOCATION);
  // For example a 4104-byte input of a 4096-byte block yields 4096 bytes once the padding is
  // stripped.
  const std::uint64_t total = static_cast<std::uint64_t>(updated) + static_cast<std::uint64_t>(finished);
  // A raw block never exceeds its capacity.
  if (total > capacity_)
    throw winutil::AgentException("decrypted data larger than expected", WINUTIL_LOCATION);
  encrypted_ = false;
  replaceData(std::move(out), total);
}
