/*
 * Checks BlockSumManager, which keeps the server's per-block digests for one volume in a file
 * under the agent's temp directory. It answers whether a block's digest matches the one listed for
 * its number. The tests give each run a private base directory through the agent's options, add
 * digests in rising block order, and look blocks up both in and out of order. They also check the
 * file's size, name and removal, and the errors for bad records and an unopenable file.
 */
#include "engine/block_sum_manager.h"

#include "error_of.h"

#include "volume/block.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<Block> blockOf(std::uint64_t number, char fill) {
  auto block = std::make_shared<Block>(512, number, std::vector<std::uint8_t>(512, fill), false, false);
  block->computeDigest();
  return block;
}

class BlockSumManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A unique directory per test. The manager's files go under its temp subdirectory through
    // theAgentOptions.
    base = fs::temp_directory_path() / fs::unique_path("blocksums-%%%%%%%%");
    fs::create_directories(base);
    theAgentOptions = std::make_shared<AgentOptions>(base.string());
  }
  void TearDown() override {
    // Options are released before the directory is removed.
    theAgentOptions.reset();
    fs::remove_all(base);
  }
  fs::path tempFile(const std::string& id) const {
    return base / "temp" / BlockSumManager::makeFileName(id);
  }

  fs::path base;
};

TEST(BlockSumFileName, KeepsLettersDigitsUnderscoresAndHyphens) {
  // Any character other than a letter, digit, underscore or hyphen becomes an underscore:
  // "a.b:c/d" gives "a_b_c_d".
  const std::pair<std::string, std::string> cases[] = {
      {"Disk 0 Partition 1", "Disk_0_Partition_1"},
      {"\\\\?\\Volume{0a1b-C2d3_x}\\", "____Volume_0a1b-C2d3_x__"},
      {"a.b:c/d", "a_b_c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockSumManager::makeFileName(c.first), c.second) << c.first;
}

TEST_F(BlockSumManagerTest, LooksUpDigestsByIndexAmongListedBlocks) {
  {
    BlockSumManager sums("Disk 0 Partition 1", 200);
    // Blocks 3, 64 and 70: the digest of 70 is the third entry, across a
    // 64-bit group boundary.
    sums.addDigest(3, blockOf(3, 'a')->getDigest().data);
    sums.addDigest(64, blockOf(64, 'b')->getDigest().data);
    sums.addDigest(70, blockOf(70, 'c')->getDigest().data);

    EXPECT_TRUE(sums.isBlockDuplicate(blockOf(70, 'c')));
    EXPECT_TRUE(sums.isBlockDuplicate(blockOf(3, 'a')));
    EXPECT_FALSE(sums.isBlockDuplicate(blockOf(64, 'x')));  // changed since
    EXPECT_FALSE(sums.isBlockDuplicate(blockOf(5, 'a')));   // never listed
  }
  // The file goes away with its manager.
  EXPECT_FALSE(fs::exists(tempFile("Disk 0 Partition 1")));
}

TEST_F(BlockSumManagerTest, LooksUpEveryDigestOfAVolumeBeyondOneChunk) {
  // Every third block of 30,000 listed: several chunks of the file.
  constexpr std::uint64_t blocks = 30000;
  BlockSumManager sums("big", blocks);
  // Filling with n % 97 makes neighbouring blocks' contents differ.
  for (std::uint64_t n = 0; n < blocks; n += 3) sums.addDigest(n, blockOf(n, char(n % 97))->getDigest().data);
  for (std::uint64_t n = 0; n < blocks; ++n)
    ASSERT_EQ(sums.isBlockDuplicate(blockOf(n, char(n % 97))), n % 3 == 0) << n;
  // Out of order, and back again.
  for (std::uint64_t n : {29997u, 3u, 15000u, 0u, 29997u})
    EXPECT_TRUE(sums.isBlockDuplicate(blockOf(n, char(n % 97)))) << n;
  EXPECT_FALSE(sums.isBlockDuplicate(blockOf(15000, 'x')));
  // Only listed blocks take space: 0, 3, ..., 29997 is 10000 digests.
  EXPECT_EQ(fs::file_size(tempFile("big")), 10000u * BlockSumManager::digestLength);
}

TEST_F(BlockSumManagerTest, DigestsAddedAfterALookUpAreFound) {
  BlockSumManager sums("v", 10);
  sums.addDigest(1, blockOf(1, 'a')->getDigest().data);
  EXPECT_TRUE(sums.isBlockDuplicate(blockOf(1, 'a')));
  sums.addDigest(5, blockOf(5, 'b')->getDigest().data);
  EXPECT_TRUE(sums.isBlockDuplicate(blockOf(5, 'b')));
  EXPECT_TRUE(sums.isBlockDuplicate(blockOf(1, 'a')));
  EXPECT_EQ(fs::file_size(tempFile("v")), 2u * BlockSumManager::digestLength);
}

TEST_F(BlockSumManagerTest, StaleFileIsTruncated) {
  fs::create_directories(base / "temp");
  {
    std::ofstream stale(tempFile("v").string(), std::ios::binary);
    stale << std::string(64, 'z');
  }
  BlockSumManager sums("v", 10);
  // A leftover file of 64 bytes is cut to zero, so its bytes are never read as digests.
  EXPECT_EQ(fs::file_size(tempFile("v")), 0u);
  EXPECT_FALSE(sums.isBlockDuplicate(blockOf(0, 'z')));
}

TEST_F(BlockSumManagerTest, ManagersOfOneVolumeAliveAtOnceKeepTheirOwnFiles) {
  auto first = std::make_unique<BlockSumManager>("v", 10);
  first->addDigest(2, blockOf(2, 'a')->getDigest().data);
  {
    BlockSumManager second("v", 10);
    // A second manager for the same volume gets another file while the first holds the usual name.
    EXPECT_NE(second.getFile(), first->getFile());
    second.addDigest(2, blockOf(2, 'b')->getDigest().data);
    EXPECT_TRUE(second.isBlockDuplicate(blockOf(2, 'b')));
    EXPECT_TRUE(first->isBlockDuplicate(blockOf(2, 'a')));
  }
  EXPECT_TRUE(first->isBlockDuplicate(blockOf(2, 'a')));
  EXPECT_TRUE(fs::exists(tempFile("v")));
  first.reset();
  // The usual name is free again once its owner is gone.
  EXPECT_FALSE(fs::exists(tempFile("v")));
  BlockSumManager again("v", 10);
  EXPECT_EQ(again.getFile(), tempFile("v").string());
}

TEST_F(BlockSumManagerTest, EmptyManagerKnowsNothing) {
  // Default-constructed: no volume, no directory created, and every lookup is false.
  BlockSumManager sums;
  EXPECT_FALSE(sums.isBlockDuplicate(blockOf(0, 'a')));
  EXPECT_FALSE(fs::exists(base / "temp"));
}

TEST_F(BlockSumManagerTest, RefusesRecordsOutOfOrderOrBeyondTheVolume) {
  BlockSumManager sums("v", 10);
  const auto digest = blockOf(0, 'a');
  sums.addDigest(4, digest->getDigest().data);
  // Records must rise strictly, so a repeat of 4 and a later 2 are both refused.
  EXPECT_THAT(errorOf([&] { sums.addDigest(4, digest->getDigest().data); }),
              StartsWith("Protocol error.  Block sum for block #4 follows block #4 ("));
  EXPECT_THAT(errorOf([&] { sums.addDigest(2, digest->getDigest().data); }),
              HasSubstr("follows block #4"));
  // Block 10 is past a 10-block volume, whose blocks are numbered 0 to 9.
  EXPECT_THAT(errorOf([&] { sums.addDigest(10, digest->getDigest().data); }),
              StartsWith("Setting bit (10"));
  // Refused records leave the earlier one in place.
  EXPECT_TRUE(sums.isBlockDuplicate(blockOf(4, 'a')));
}

TEST_F(BlockSumManagerTest, UnopenableFileIsNamed) {
  // A directory in the file's place makes the open fail, and the error names the path.
  fs::create_directories(tempFile("v"));  // a directory where the file goes
  EXPECT_THAT(errorOf([] { BlockSumManager sums("v", 10); }),
              StartsWith("Failed to open blocksum file " + tempFile("v").string() + " ("));
}

}  // namespace
