/*
 * Tests Block: loading one cluster from a RawHandle with retries, deflate and inflate through
 * caller-owned zlib streams, CBC encryption through a caller-owned OpenSSL context, and the
 * digest. ScriptedDevice serves a byte vector and fails its first reads with queued codes,
 * counting reads and seeks so that retry counts and warning texts can be checked. Deflater,
 * Inflater and CipherContext own a stream or context for one test's scope, and several tests reuse
 * it across blocks. Each transform is checked for its state flags and output length, and each
 * failure for leaving the block's data and flags as they were.
 */
#include "volume/block.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "platform/storage.h"
#include "tests/volume/log_capture.h"
#include "tests/winutil/failure_text.h"
#include "winutil/crypto_providers.h"
#include "winutil/exceptions.h"

namespace {

using testutil::failureOf;
using Bytes = std::vector<std::uint8_t>;
namespace err = platform::err;

// A device whose reads fail with scripted errors before they succeed.
class ScriptedDevice : public platform::RawHandle {
 public:
  // Queued failures are consumed one per read call, front first; seeks always succeed and only
  // move the position.
  explicit ScriptedDevice(Bytes content, std::deque<platform::Code> failures = {})
      : content_(std::move(content)), failures_(std::move(failures)) {}

  platform::Status seek(std::uint64_t offset) override {
    position_ = offset;
    ++seeks;
    return platform::Status::success();
  }
  // A queued failure consumes the call without moving the position; otherwise up to count bytes
  // are copied, stopping at the end of content, so a read across the end is short and a read at
  // the end returns 0.
  platform::Result<std::size_t> read(std::uint8_t* buf, std::size_t count) override {
    ++reads;
    if (!failures_.empty()) {
      const platform::Code c = failures_.front();
      failures_.pop_front();
      return platform::Result<std::size_t>::failure(c);
    }
    std::size_t n = 0;
    for (; n < count && position_ + n < content_.size(); ++n) buf[n] = content_[position_ + n];
    position_ += n;
    return n;
  }
  platform::Result<std::size_t> write(const std::uint8_t*, std::size_t) override {
    return platform::Result<std::size_t>::failure(err::AccessDenied);
  }
  platform::Status close() override { return platform::Status::success(); }

  int reads = 0;
  int seeks = 0;

 private:
  Bytes content_;
  std::deque<platform::Code> failures_;
  std::uint64_t position_ = 0;
};

// A fixed seed gives the same bytes on every run; each byte is the low byte of an mt19937 draw.
Bytes randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes dataOf(const Block& b) { return Bytes(b.getData().data, b.getData().data + b.getData().length); }

struct Deflater {
  z_stream s{};
  explicit Deflater(int level = 6) { EXPECT_EQ(deflateInit(&s, level), Z_OK); }
  ~Deflater() { deflateEnd(&s); }
};
struct Inflater {
  z_stream s{};
  Inflater() { EXPECT_EQ(inflateInit(&s), Z_OK); }
  ~Inflater() { inflateEnd(&s); }
};
struct CipherContext {
  // The context is allocated on construction and freed on destruction.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Builds a 16-byte key of one repeated value with a fixed 8-byte IV.
BlockKey keyOf(std::uint8_t fill) {
  BlockKey k;
  k.key.assign(16, fill);
  k.iv = {1, 2, 3, 4, 5, 6, 7, 8};
  return k;
}

// ---- load

TEST(BlockLoad, ReadsClusterAtItsOffset) {
  const Bytes disk = randomBytes(4 * 512);
  ScriptedDevice dev(disk);
  Block b(512, 2);
  // With a 512-byte capacity, cluster 2 starts at byte 2 * 512 = 1024.
  b.load(dev, 2);
  EXPECT_TRUE(b.isLoaded());
  EXPECT_EQ(dataOf(b), Bytes(disk.begin() + 1024, disk.begin() + 1536));
}

TEST(BlockLoad, ShortReadZeroFillsTheRest) {
  Bytes disk = randomBytes(512 + 100);
  ScriptedDevice dev(disk);
  Block b(512, 1);
  // The first load fills the buffer with cluster 0, so after the 100-byte short read the remaining
  // 412 bytes must have been zeroed rather than left over.
  b.load(dev, 0);  // leaves the first cluster's bytes in the buffer
  b.load(dev, 1);
  Bytes expected(disk.begin() + 512, disk.end());
  expected.resize(512, 0);
  EXPECT_EQ(dataOf(b), expected);
}

TEST(BlockLoad, RetriedErrors) {
  struct Case {
    std::deque<platform::Code> failures;
    bool zeros;
    std::string warn;
  };
  // Crc and SemTimeout are retried, up to three tries in all. Two Crc failures and then a success
  // take 3 tries. Three IoDevice failures use up the tries, leaving the block zero-filled yet
  // loaded, with a failure warning instead of an exception.
  const std::vector<Case> cases = {
      {{err::Crc, err::Crc}, false,
       "Successfully read block 1 after 3 tries.  Earlier reads failed with error: "
       "Data error (cyclic redundancy check).\r\n"},
      {{err::SemTimeout}, false,
       "Successfully read block 1 after 2 tries.  Earlier reads failed with error: "
       "The semaphore timeout period has expired.\r\n"},
      {{err::IoDevice, err::IoDevice, err::IoDevice}, true,
       "Failed to read block 1: The request could not be performed because of an I/O device "
       "error.\r\n"},
  };
  const Bytes disk = randomBytes(1024);
  for (const auto& c : cases) {
    testutil::LogCapture log;
    ScriptedDevice dev(disk, c.failures);
    Block b(512, 1);
    b.load(dev, 1);
    EXPECT_TRUE(b.isLoaded());
    EXPECT_EQ(dataOf(b), c.zeros ? Bytes(512, 0) : Bytes(disk.begin() + 512, disk.end()));
    EXPECT_EQ(log.at(winutil::WARN), std::vector<std::string>{c.warn});
    // Reads are failures + 1 capped at 3: two failures give 3 reads, and three failures also give
    // 3, with no fourth try.
    EXPECT_EQ(dev.reads, static_cast<int>(std::min<std::size_t>(c.failures.size() + 1, 3)));
  }
}

// Access denied is not retried: one read, an exception, and the block stays unloaded.
TEST(BlockLoad, OtherReadErrorRaisesAtOnce) {
  ScriptedDevice dev(randomBytes(1024), {err::AccessDenied});
  Block b(512, 1);
  const std::string e = failureOf([&] { b.load(dev, 1); });
  EXPECT_EQ(e.rfind("Failed to read block 1: Access is denied.\r\n (", 0), 0u) << e;
  EXPECT_EQ(dev.reads, 1);
  EXPECT_FALSE(b.isLoaded());
}

TEST(BlockLoad, FailedSeekCarriesErrorText) {
  class NoSeek : public ScriptedDevice {
   public:
    NoSeek() : ScriptedDevice({}) {}
    platform::Status seek(std::uint64_t) override { return platform::Status::failure(err::InvalidParameter); }
  } dev;
  Block b(512, 1);
  const std::string e = failureOf([&] { b.load(dev, 1); });
  // The message carries the seek's error code in parentheses and the system's text for it.
  EXPECT_EQ(e.rfind("Failed to set file pointer (87): The parameter is incorrect.\r\n (", 0), 0u) << e;
}

// ---- deflate / inflate

TEST(BlockCompression, ZerosCompressAndRandomStaysRaw) {
  Deflater d;
  Block zeros(4096, 0);
  // A block made from capacity and number holds zeros, as the inflate check at the end of this
  // test shows, and 4096 zeros deflate to under 64 bytes.
  zeros.deflate(6, d.s);
  EXPECT_TRUE(zeros.isCompressed());
  EXPECT_LT(zeros.getLength(), 64u);

  const Bytes noise = randomBytes(4096);
  Block raw(4096, 1, noise, false, false);
  // Random bytes do not shrink, so the block keeps its raw data and stays unflagged.
  raw.deflate(6, d.s);  // the same stream, reset between blocks
  EXPECT_FALSE(raw.isCompressed());
  EXPECT_EQ(dataOf(raw), noise);

  Inflater i;
  zeros.inflate(i.s);
  EXPECT_FALSE(zeros.isCompressed());
  EXPECT_EQ(dataOf(zeros), Bytes(4096, 0));
}

TEST(BlockCompression, RoundTripReusesStreams) {
  Deflater d(1);
  Inflater i;
  for (unsigned seed = 0; seed < 3; ++seed) {
    Bytes text(4096);
    // A period-5 pattern shifted by the seed; each round must deflate and inflate through the same
    // two streams.
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<std::uint8_t>("abcab"[k % 5] + seed);
    Block b(4096, seed, text, false, false);
    b.deflate(1, d.s);
    ASSERT_TRUE(b.isCompressed());
    b.inflate(i.s);
    EXPECT_EQ(dataOf(b), text);
  }
}

TEST(BlockCompression, NonZlibDataFailsInflate) {
  testutil::LogCapture log;
  Inflater i;
  const Bytes junk = randomBytes(200);
  // The fourth argument marks the bytes as compressed, so inflate tries to expand them.
  Block b(4096, 3, junk, true, false);
  const std::string e = failureOf([&] { b.inflate(i.s); });
  EXPECT_EQ(e.rfind("error during block inflation (", 0), 0u) << e;
  EXPECT_EQ(log.at(winutil::ERROR), std::vector<std::string>{"corrupt data detected during inflate"});
  // After the failed inflate the block keeps its flag and its original bytes.
  EXPECT_TRUE(b.isCompressed());
  EXPECT_EQ(dataOf(b), junk);
}

TEST(BlockCompression, InflatedDataLargerThanCapacityFails) {
  Deflater d;
  Block big(4096, 0);
  big.deflate(6, d.s);
  // Holds the deflated form of 4096 zeros with a capacity of 1024, so the inflated output cannot
  // fit.
  Block small(1024, 0, dataOf(big), true, false);
  Inflater i;
  testutil::LogCapture log;
  EXPECT_EQ(failureOf([&] { small.inflate(i.s); }).rfind("error during block inflation (", 0), 0u);
  EXPECT_EQ(log.at(winutil::ERROR), std::vector<std::string>{"output buffer too small for inflated data"});
}

// ---- encrypt / decrypt

TEST(BlockCipher, EncipheredLengths) {
  CipherContext c;
  const BlockKey key = keyOf(0x11);
  Block raw(4096, 0, randomBytes(4096), false, false);
  raw.encrypt(key, c.ctx);
  EXPECT_TRUE(raw.isEncrypted());
  // Padding always adds 1 to 8 bytes up to a multiple of 8: 4096 becomes 4104 and 100 becomes 104.
  EXPECT_EQ(raw.getLength(), 4104u);

  // Flagged as compressed; encryption still applies to it.
  Block small(4096, 1, randomBytes(100), true, false);
  small.encrypt(key, c.ctx);
  EXPECT_EQ(small.getLength(), 104u);
}

TEST(BlockCipher, RoundTripMatchesPlainBlowfishCbc) {
  CipherContext c;
  const BlockKey key = keyOf(0x22);
  const Bytes plain = randomBytes(1000);
  Block b(4096, 0, plain, false, false);
  b.encrypt(key, c.ctx);

  // Every block is one independent CBC message under the key and IV.
  Bytes expected(1008);
  // The reference encrypts the same 1000 bytes as one message, padded to 1008; the key length is
  // set to 16 before the key and IV are given.
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ref, winutil::blowfishCbc(), nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ref, 16), 1);
  ASSERT_EQ(EVP_EncryptInit_ex(ref, nullptr, nullptr, key.key.data(), key.iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ref, expected.data(), &n1, plain.data(), 1000), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ref, expected.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ref);
  EXPECT_EQ(dataOf(b), expected);

  b.decrypt(key, c.ctx);
  EXPECT_FALSE(b.isEncrypted());
  EXPECT_EQ(dataOf(b), plain);
}

TEST(BlockCipher, ShortKeyIsHonoured) {
  CipherContext c;
  BlockKey longKey = keyOf(0);
  for (std::size_t k = 0; k < longKey.key.size(); ++k) longKey.key[k] = static_cast<std::uint8_t>(k);
  BlockKey shortKey = longKey;
  // shortKey shares longKey's first four bytes, so differing ciphertexts show that encrypt uses
  // the key's own length; decrypting with the same short key restores the data.
  shortKey.key.resize(4);
  Block a(512, 0, Bytes(64, 9), false, false), b(512, 0, Bytes(64, 9), false, false);
  a.encrypt(shortKey, c.ctx);
  b.encrypt(longKey, c.ctx);
  EXPECT_NE(dataOf(a), dataOf(b));
  a.decrypt(shortKey, c.ctx);
  EXPECT_EQ(dataOf(a), Bytes(64, 9));
}

TEST(BlockTransforms, NoOpInTheWrongState) {
  CipherContext c;
  Deflater d;
  Inflater i;
  const Bytes bytes = randomBytes(300);
  Block plain(512, 0, bytes, false, false);
  // Decrypt on unencrypted data and inflate on uncompressed data change nothing; below, encrypt
  // and deflate on a block already flagged both ways also change nothing.
  plain.decrypt(keyOf(1), c.ctx);
  plain.inflate(i.s);
  EXPECT_EQ(dataOf(plain), bytes);

  Block both(512, 0, bytes, true, true);
  both.encrypt(keyOf(1), c.ctx);
  both.deflate(6, d.s);
  EXPECT_EQ(dataOf(both), bytes);
  EXPECT_TRUE(both.isCompressed());
  EXPECT_TRUE(both.isEncrypted());
}

TEST(BlockCipher, WrongKeyFailsFinal) {
  CipherContext c;
  Block b(4096, 0, Bytes(4096, 0x5A), false, false);
  b.encrypt(keyOf(0x44), c.ctx);
  const Bytes enciphered = dataOf(b);
  // Decrypting with a different key fails in the final step, and the block keeps its ciphertext
  // and its encrypted flag.
  const std::string e = failureOf([&] { b.decrypt(keyOf(0x45), c.ctx); });
  EXPECT_EQ(e.rfind("error in decrypt final (", 0), 0u) << e;
  EXPECT_TRUE(b.isEncrypted());
  EXPECT_EQ(dataOf(b), enciphered);
}

TEST(BlockCipher, OversizedRestoreBlockRefusedBeforeDeciphering) {
  CipherContext c;
  // 512 plain bytes encipher to at most 520, so 528 enciphered bytes are refused before any
  // deciphering, with length and flag unchanged.
  Block b(512, 0, Bytes(512 + 16, 1), false, true);
  const std::string e = failureOf([&] { b.decrypt(keyOf(1), c.ctx); });
  EXPECT_EQ(e.rfind("encrypted block of 528 bytes is larger than its capacity of 512 bytes allows (", 0), 0u) << e;
  EXPECT_TRUE(b.isEncrypted());
  EXPECT_EQ(b.getLength(), 528u);
}

TEST(BlockCipher, DecipheredLongerThanCapacityRefused) {
  // 520 enciphered bytes that hold 519 plain bytes: more than a 512-byte block.
  CipherContext c;
  // 519 bytes pad to 520, which passes the size check for a 512-byte block, but they decipher to
  // 519 bytes, more than 512.
  Block big(1024, 0, randomBytes(519), false, false);
  big.encrypt(keyOf(2), c.ctx);
  ASSERT_EQ(big.getLength(), 520u);
  Block b(512, 0, dataOf(big), false, true);
  EXPECT_EQ(failureOf([&] { b.decrypt(keyOf(2), c.ctx); }).rfind("decrypted data larger than expected (", 0), 0u);
  EXPECT_TRUE(b.isEncrypted());
}

TEST(BlockDigest, Md5OfCapacityBytes) {
  Block b(4096, 0);
  // The digest covers all 4096 capacity bytes, here zeros, and is 16 bytes long.
  b.computeDigest();
  const std::uint8_t expected[16] = {0x62, 0x0f, 0x0b, 0x67, 0xa9, 0x1f, 0x7f, 0x74,
                                     0x15, 0x1b, 0xc5, 0xbe, 0x74, 0x5b, 0x71, 0x10};
  ASSERT_EQ(b.getDigest().length, 16u);
  EXPECT_EQ(Bytes(b.getDigest().data, b.getDigest().data + 16), Bytes(expected, expected + 16));
}

}  // namespace
