// The restore's decrypter keys its cipher once and restarts it at the IV
// for each block: the bytes must be those of a cipher set up afresh.
#include "engine/decryption_cp.h"

#include "engine/block_key.h"
#include "net/key_msg.h"
#include "volume/block.h"
#include "winutil/crypto_providers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t capacity = 4096;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
Context newContext() { return Context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

std::vector<std::uint8_t> noise(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

std::vector<std::uint8_t> bytesOf(const Block& block) {
  const Block::View v = block.getData();
  return std::vector<std::uint8_t>(v.data, v.data + v.length);
}

class DecryptionCPTest : public ::testing::Test {
 protected:
  void SetUp() override { winutil::loadCryptoProviders(); }

  // A block enciphered the way the server sends it.
  BlockPtr enciphered(std::uint64_t number, const std::vector<std::uint8_t>& raw) {
    Block plain(capacity, number, raw, false, false);
    auto context = newContext();
    plain.encrypt(key, context.get());
    return std::make_shared<Block>(capacity, number, bytesOf(plain), false, true);
  }

  const KeyMsg keyMsg{1, 128};
  const BlockKey key = toBlockKey(keyMsg);
};

// Lengths that give every padding from a whole extra cipher block down to one byte.
const std::size_t lengths[] = {4096, 4095, 1, 7, 8, 9, 100, 4089};

TEST_F(DecryptionCPTest, GivesTheBytesOfACipherSetUpForEachBlock) {
  BlockChannel in(4), out(4);
  qon::Latch latch;
  DecryptionCP decrypter(keyMsg, in, out, latch, nullptr);
  std::uint32_t seed = 1;
  for (std::size_t length : lengths) {
    const std::vector<std::uint8_t> raw = noise(length, seed++);
    const BlockPtr viaStage = enciphered(seed, raw);
    const BlockPtr afresh = enciphered(seed, raw);
    auto context = newContext();
    afresh->decrypt(key, context.get());
    EXPECT_EQ(decrypter.consumeProduce(viaStage), viaStage);
    EXPECT_FALSE(viaStage->isEncrypted());
    EXPECT_EQ(bytesOf(*viaStage), raw) << length;
    EXPECT_EQ(bytesOf(*viaStage), bytesOf(*afresh)) << length;
  }
}

TEST_F(DecryptionCPTest, PreparedContextRecoversAfterABlockThatFailsItsPadding) {
  auto context = newContext();
  Block::prepareDecryption(key, context.get());
  // Noise deciphers to padding that does not check out (or, rarely, to a
  // short block); either way the next block must come out whole.
  Block corrupt(capacity, 0, noise(capacity + 8, 99), false, true);
  try {
    corrupt.decrypt(key, context.get());
  } catch (const std::exception&) {
  }
  const std::vector<std::uint8_t> raw = noise(capacity, 7);
  const BlockPtr next = enciphered(1, raw);
  next->decrypt(key, context.get());
  EXPECT_EQ(bytesOf(*next), raw);

  // A context prepared for another key is set up again, not reused.
  const KeyMsg otherMsg(1, 128);
  const BlockKey other = toBlockKey(otherMsg);
  Block::prepareDecryption(other, context.get());
  const BlockPtr again = enciphered(2, raw);
  again->decrypt(key, context.get());
  EXPECT_EQ(bytesOf(*again), raw);
}

}  // namespace
