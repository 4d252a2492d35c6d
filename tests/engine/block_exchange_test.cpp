/*
 * Drives the agent side of the block map and block sum exchanges against a scripted server end.
 * Each test runs the agent call on a worker thread through exchange, while the test thread reads
 * and writes the server's messages on session_. Block maps are checked by the bits and set
 * positions that arrive. Block sums are checked by which blocks the filled BlockSumManager then
 * reports as duplicates. Broken server replies are checked by the prefix of the error the agent
 * raises.
 */
#include "backup_fixture.h"

#include "engine/block_sum_manager.h"
#include "peer/codes.h"
#include "volume/block.h"
#include "volume/block_map.h"

#include <gmock/gmock.h>

namespace {

using backuptest::BackupFixture;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class BlockExchangeTest : public BackupFixture {
 protected:
  // Runs `agent` on its own thread while `server` plays the other end;
  // returns the agent's error text, "" when it returned normally.
  std::string exchange(const std::function<void()>& agent, const std::function<void()>& server) {
    // The agent runs on its own thread so both ends can block on the connection at once. An
    // exception becomes its text, and run.get() waits for the agent after server() returns.
    auto run = std::async(std::launch::async, [&] {
      try {
        agent();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    server();
    return run.get();
  }

  void expectSumsRequest() {
    // Reads one message from the agent and checks only its leading code.
    peer::Reader r(session_->receive());
    EXPECT_EQ(r.u32(), peer::PROT_BLOCK_SUMS_REQUEST);
  }

  std::shared_ptr<Block> block(std::uint64_t n, char fill) {
    // Builds 512 bytes of one value and computes their digest, so isBlockDuplicate can compare it
    // with what the server listed for block n.
    auto b = std::make_shared<Block>(512, n, std::vector<std::uint8_t>(512, fill), false, false);
    b->computeDigest();
    return b;
  }
  // Must equal the digest that block(n, fill) computes over the same 512 bytes, because the
  // duplicate checks rely on the two matching.
  std::string digestOf(char fill) { return peer::md5(std::string(512, fill)); }
};

TEST_F(BlockExchangeTest, BlockMapSendsTheAppendedBitsOnly) {
  BlockMap ten(10);
  // Bits go least significant first. 0x05 sets bits 0 and 2, 0x02 in the second byte sets bit 8 +
  // 1 = 9, and only the first 10 bits are appended.
  const std::uint8_t bits[2] = {0x05, 0x02};
  ten.appendBits(bits, 10);
  // A map with no appended bits, so what arrives for it is empty.
  BlockMap nothing(100);
  std::vector<peer::BlockMapBits> received;
  const std::string error = exchange(
      [&] {
        request->sendBlockMap(ten);
        request->sendBlockMap(nothing);
      },
      [&] {
        received.push_back(peer::readBlockMap(*session_));
        received.push_back(peer::readBlockMap(*session_));
      });
  EXPECT_EQ(error, "");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bits, std::string("\x05\x02", 2));
  EXPECT_THAT(received[0].setBits(), ElementsAre(0, 2, 9));
  EXPECT_EQ(received[1].bits, "");  // and the digest of no bytes, checked
}

TEST_F(BlockExchangeTest, BlockSumsArriveInChunksAndAreAcknowledged) {
  BlockSumManager sums("v", 100);
  const std::vector<peer::BlockSum> served = {
      {3, digestOf('a')}, {64, digestOf('b')}, {70, digestOf('c')}, {71, digestOf('d')}, {99, digestOf('e')}};
  const std::string error =
      exchange([&] { request->receiveBlockSums(sums); },
               [&] {
                 expectSumsRequest();
                 // Five records at two per chunk arrive as chunks of 2, 2 and 1.
                 peer::serveBlockSums(*session_, served, 2);  // three chunks
               });
  EXPECT_EQ(error, "");
  EXPECT_TRUE(sums.isBlockDuplicate(block(70, 'c')));
  EXPECT_TRUE(sums.isBlockDuplicate(block(99, 'e')));
  // Block 64 was listed with the digest of 'b' bytes, so 'a' bytes do not match. Block 4 was never
  // listed.
  EXPECT_FALSE(sums.isBlockDuplicate(block(64, 'a')));
  EXPECT_FALSE(sums.isBlockDuplicate(block(4, 'a')));
}

TEST_F(BlockExchangeTest, NoChunkLeavesEveryBlockUnknown) {
  BlockSumManager sums("v", 10);
  const std::string error = exchange([&] { request->receiveBlockSums(sums); },
                                     [&] {
                                       expectSumsRequest();
                                       peer::serveBlockSums(*session_, {}, 10);
                                     });
  EXPECT_EQ(error, "");
  EXPECT_FALSE(sums.isBlockDuplicate(block(0, 'a')));
}

TEST_F(BlockExchangeTest, BrokenExchangesAreRefused) {
  struct Case {
    const char* name;
    std::function<peer::Bytes()> afterParameters;  // what the server sends next
    std::string error;
  };
  // A block sum record: the block number as a u32 followed by the raw digest.
  const auto record = [&](std::uint32_t n) { return peer::Writer().u32(n).raw(digestOf('a')).bytes(); };
  const Case cases[] = {
      {"chunk over the limit",
       [&] { return peer::Writer().u32(peer::PROT_BLOCK_SUMS_CHUNK).u32(3).bytes(); },
       "Protocol error.  Block sum chunk of 3 records exceeds the limit of 2 ("},
      {"block beyond the volume",
       [&] {
         return peer::Writer().u32(peer::PROT_BLOCK_SUMS_CHUNK).u32(1).raw(record(10)).bytes();
       },
       "Setting bit (10"},
      {"remote error", [&] { return peer::Writer().u32(peer::PROT_ERROR).bytes(); },
       "Remote host has reported an error and closed the connection."},
      {"wrong code", [&] { return peer::Writer().u32(peer::PROT_BLOCK_MAP).bytes(); }, "Protocol error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh fixture, since every case ends its exchange in an error.
    TearDown();
    SetUp();
    BlockSumManager sums("v", 10);
    const std::string error = exchange([&] { request->receiveBlockSums(sums); },
                                       [&] {
                                         expectSumsRequest();
                                         peerConnection->sendCode(peer::PROT_REQUEST_ACCEPTED);
                                         // The chunk limit is the last field, 2. The first case
                                         // exceeds it with 3 records; the second sends one record
                                         // for block 10 in a 10-block volume.
                                         session_->send(peer::Writer().u32(0).u64(0).u32(2));
                                         peerConnection->send(c.afterParameters());
                                       });
    EXPECT_THAT(error, StartsWith(c.error));
  }
}

}  // namespace
