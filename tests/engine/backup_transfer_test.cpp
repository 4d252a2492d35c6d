/*
 * Tests BackupRequest::sendBlocks through the fixture's transfer helper. The helper runs
 * sendBlocks on one thread while a stream reader on the test thread decodes the block numbers,
 * data, batch sizes and compression that arrive. BackupRequestProbe picks each case's mode (full,
 * changed-blocks with a change map, or checksum with server digests) and its compression and
 * encryption. range, numbers and raw build the expected block lists and cluster data.
 */
#include "backup_fixture.h"

#include "engine/block_sum_manager.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/map_bitmap.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <numeric>

namespace {

using backuptest::BackupFixture;
using backuptest::clusterBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::vector<std::uint64_t> numbers(const std::vector<peer::StreamBlock>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.number);
  return out;
}

std::string raw(std::uint64_t n) {
  const auto bytes = clusterBytes(n);
  return std::string(bytes.begin(), bytes.end());
}

class TransferTest : public BackupFixture {};

TEST_F(TransferTest, FullBackupBatchesEveryInUseBlock) {
  struct Case {
    std::uint64_t inUse;
    std::vector<std::uint16_t> batches;
  };
  // A batch holds at most 256 blocks: 0 blocks in use give no batch, 256 give one full batch, and
  // 257 give a full batch plus one.
  for (const Case& c : {Case{0, {}}, Case{256, {256}}, Case{257, {256, 1}}}) {
    SCOPED_TRACE(c.inUse);
    TearDown();
    SetUp();
    // Every other cluster is free, so the reader skips as it goes.
    std::vector<std::uint64_t> inUse;
    for (std::uint64_t k = 0; k < c.inUse; ++k) inUse.push_back(2 * k + 1);
    // For example, with 257 in use the clusters are 1, 3, ..., 513 on a 517-cluster volume.
    addVolume(2 * c.inUse + 3, inUse);
    BlockMap unsent(used->getBitCapacity());
    BlockSumManager none;
    BackupRequestProbe::set(*request, 0, false, 0, 6, 0);

    const auto t = transfer(unsent, none, nullptr);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.batchSizes, c.batches);
    EXPECT_EQ(numbers(t.blocks), inUse);
    for (const auto& b : t.blocks) ASSERT_EQ(b.data, raw(b.number));
    EXPECT_THAT(logged(winutil::INFO), Contains("Blocks sent: " + std::to_string(c.inUse)));
    // In full mode the unsent map starts empty and stays empty.
    EXPECT_EQ(unsent.getBitsUsed(), 0u);
  }
}

TEST_F(TransferTest, LongInUseRunsArriveWholeAndInOrder) {
  // A run longer than one read, short runs, single clusters and the last one.
  std::vector<std::uint64_t> inUse = range(0, 3000);
  for (std::uint64_t n : range(3003, 8)) inUse.push_back(n);
  inUse.push_back(3001);
  inUse.push_back(4999);
  // 3001 was pushed after 3003 to 3010, so sorting restores ascending order for the comparison.
  std::sort(inUse.begin(), inUse.end());
  addVolume(5000, inUse);
  BlockMap unsent(5000);
  BlockSumManager none;
  BackupRequestProbe::set(*request, 0, false, 0, 6, 0);

  const auto t = transfer(unsent, none, nullptr);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(numbers(t.blocks), inUse);
  for (const auto& b : t.blocks) ASSERT_EQ(b.data, raw(b.number)) << b.number;
  // 3010 blocks in batches of at most 256 make 11 full batches and one of 194, so 12 batches.
  EXPECT_EQ(t.batchSizes.size(), 12u);
}

TEST_F(TransferTest, LogRecordsOfTheStagesTravelInTheStream) {
  std::vector<std::uint64_t> inUse = range(0, 256);
  for (std::uint64_t n : range(300, 10)) inUse.push_back(n);
  addVolume(310, inUse);
  // The read of the run from 300, then each of the block's own tries.
  storage->failReadAt(backuptest::device, 300 * backuptest::clusterSize,
                      {platform::err::IoDevice, platform::err::IoDevice, platform::err::IoDevice,
                       platform::err::IoDevice});
  BlockMap unsent(310);
  BlockSumManager none;
  BackupRequestProbe::set(*request, 0, false, 0, 6, 0);

  const auto t = transfer(unsent, none, nullptr, 0, std::make_shared<winutil::NetLogger>());
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(numbers(t.blocks), inUse);
  EXPECT_EQ(t.blocks.back().data, raw(309));
  // Index 256 is block 300, the first after the run 0 to 255. Its unreadable data arrives as
  // zeros, while 301 to 309 read normally.
  EXPECT_EQ(t.blocks[256].data, std::string(backuptest::clusterSize, '\0'));
  std::vector<std::string> texts;
  // Records from the stages' net logger travel in the stream, and the reader keeps them on the
  // peer connection.
  for (const auto& r : peerConnection->records()) texts.push_back(r.level() + " " + r.text);
  EXPECT_THAT(texts, ElementsAre(StartsWith("WARN Failed to read block 300: "), "INFO Blocks sent: 266",
                                 StartsWith("INFO Sent 266 in ")));
}

TEST_F(TransferTest, CompressedAndEncryptedBlocksDecodeToTheRawClusters) {
  addVolume(8, range(0, 8));
  BlockMap unsent(8);
  BlockSumManager none;
  // Compression type 1 at level 9 with encryption type 1; transfer gives the reader the backup
  // key.
  BackupRequestProbe::set(*request, 0, false, 1, 9, 1);

  const auto t = transfer(unsent, none, nullptr, 1);
  EXPECT_EQ(t.error, "");
  ASSERT_EQ(numbers(t.blocks), range(0, 8));
  for (const auto& b : t.blocks) {
    EXPECT_EQ(b.data, raw(b.number));
    // Even clusters compress; the noise of odd ones is sent as it is.
    EXPECT_EQ(b.compressed, b.number % 2 == 0) << b.number;
    if (b.compressed) {
      // A compressed even cluster travels in fewer than 512 bytes.
      EXPECT_LT(b.wireLength, backuptest::clusterSize);
    }
  }
}

TEST_F(TransferTest, ChangedBlocksModeSendsOnlyChangedInUseBlocks) {
  addVolume(40, {10, 11, 12, 20});
  MapBitmap changed;
  changed.addRange(10, 2);
  changed.addRange(20, 2);  // 21 is not in use
  BlockMap unsent(40);
  // The unsent map starts as a copy of the used map, and each sent block is cleared from it.
  unsent.copyFrom(*used);
  BlockSumManager none;
  BackupRequestProbe::set(*request, 1, true, 0, 6, 0);

  const auto t = transfer(unsent, none, &changed);
  EXPECT_EQ(t.error, "");
  // Only blocks that are both in use and in the change map are sent: 10, 11 and 20. 12 is
  // unchanged, and 21 is not in use.
  EXPECT_THAT(numbers(t.blocks), ElementsAre(10, 11, 20));
  // The unchanged in-use block stays in the unsent map.
  EXPECT_FALSE(unsent.bit(10));
  EXPECT_FALSE(unsent.bit(20));
  EXPECT_TRUE(unsent.bit(12));
}

TEST_F(TransferTest, ChangedBlocksModeWithNoChangesSendsNothing) {
  addVolume(16, range(0, 16));
  MapBitmap changed;
  BlockMap unsent(16);
  BlockSumManager none;
  BackupRequestProbe::set(*request, 1, true, 0, 6, 0);
  const auto t = transfer(unsent, none, &changed);
  EXPECT_EQ(t.error, "");
  // An empty change map means no block is sent, even with every cluster in use.
  EXPECT_THAT(t.blocks, IsEmpty());
}

TEST_F(TransferTest, ChecksumModeSkipsBlocksTheServerHolds) {
  addVolume(8, {2, 3, 4});
  BlockMap unsent(8);
  unsent.copyFrom(*used);
  BlockSumManager sums("v", 8);
  // Cluster 2's server digest matches its data, cluster 3's does not, and cluster 4 has none.
  const std::string same = peer::md5(raw(2));
  const std::string other = peer::md5("something else");
  sums.addDigest(2, reinterpret_cast<const std::uint8_t*>(same.data()));
  sums.addDigest(3, reinterpret_cast<const std::uint8_t*>(other.data()));
  BackupRequestProbe::set(*request, 1, false, 0, 6, 0);

  const auto t = transfer(unsent, sums, nullptr);
  EXPECT_EQ(t.error, "");
  EXPECT_THAT(numbers(t.blocks), ElementsAre(3, 4));  // 4: no server digest
  // Block 2, which was skipped, keeps its bit; blocks 3 and 4, which were sent, are cleared.
  EXPECT_TRUE(unsent.bit(2));
  EXPECT_FALSE(unsent.bit(3));
  EXPECT_FALSE(unsent.bit(4));
}

TEST_F(TransferTest, RefusedSettingsFailBeforeAnyBlockIsRead) {
  struct Case {
    std::uint32_t compression, level, encryption;
    std::string error;
  };
  // Compression type 2 and encryption type 3 are refused by value; level 10 fails when the zip
  // stream is initialised.
  const Case cases[] = {
      {2, 6, 0, "Unkown compression type: 2 ("},
      {0, 10, 0, "zip stream init failed ("},
      {1, 6, 3, "Unkown encryption type: 3 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TearDown();
    SetUp();
    addVolume(4, range(0, 4));
    BlockMap unsent(4);
    BlockSumManager none;
    BackupRequestProbe::set(*request, 0, false, c.compression, c.level, c.encryption);
    // Comparing the open count before and after shows the settings fail before the volume is
    // opened.
    const auto opensBefore = storage->opens().size();

    const auto t = transfer(unsent, none, nullptr);
    EXPECT_THAT(t.error, StartsWith(c.error));
    EXPECT_THAT(t.blocks, IsEmpty());
    EXPECT_EQ(storage->opens().size(), opensBefore);
    EXPECT_THAT(logged(winutil::ERROR),
                Contains(StartsWith("Caught exception while sending blocks: " + c.error)));
  }
}

TEST_F(TransferTest, ReadFailureFailsTheTransfer) {
  addVolume(8, range(0, 8));
  // Makes seeking on the device fail with this code. This read error fails the whole transfer,
  // whereas the per-block read failure in the log-records test sends zeros instead.
  storage->fail(backuptest::device, "seek", platform::Code{23}, 100);
  BlockMap unsent(8);
  BlockSumManager none;
  BackupRequestProbe::set(*request, 0, false, 1, 6, 1);

  const auto t = transfer(unsent, none, nullptr, 1);
  EXPECT_THAT(t.error, StartsWith("Backup failed ("));
  EXPECT_THAT(logged(winutil::ERROR),
              Contains(StartsWith("Error while reading blocks from disk: Failed to set file pointer")));
}

}  // namespace
