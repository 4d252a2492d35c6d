/*
 * Tests RestorePartition, which writes fixed-size blocks into a byte window of a volume opened
 * through the installed platform storage. The fixture installs a FakeStorage holding one
 * zero-filled volume that reaches one block past the window, so stray writes on either side show
 * up. block builds a Block from a number, a fill byte, compression and encryption flags and a data
 * length. errorOf gives the text a call raised; the tests match it by prefix with rfind(…, 0) ==
 * 0. The cases cover seeking only where blocks are not consecutive, bounds checks including a
 * block number whose offset wraps, refusing unfinished or mis-sized blocks, exclusive use of the
 * device until close, and how failed closes and writes are reported.
 */
#include "engine/restore_partition.h"

#include "error_of.h"

#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "volume/block.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Block n of size 512 lands at 1024 + n * 512, so the 2048-byte window holds blocks 0 to 3.
constexpr std::uint64_t capacity = 512;
constexpr std::uint64_t windowStart = 2 * capacity;
constexpr std::uint64_t windowLength = 4 * capacity;
const std::string device = "\\\\?\\Volume{7e570000-0000-0000-0000-0000000000aa}";

// The data length defaults to the block size; other lengths build the mis-sized cases.
std::shared_ptr<Block> block(std::uint64_t number, std::uint8_t fill, bool compressed = false,
                             bool encrypted = false, std::uint64_t length = capacity) {
  return std::make_shared<Block>(capacity, number, std::vector<std::uint8_t>(length, fill), compressed,
                                 encrypted);
}

class RestorePartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::FakeVolume v;
    v.guidPath = device + "\\";
    // The volume is 1024 + 2048 + 512 = 3584 bytes, leaving one block past the window end where an
    // out-of-range write would show.
    v.bytes.assign(windowStart + windowLength + capacity, 0);
    storage->addVolume(v);
    auto p = std::make_unique<platform::Platform>();
    p->storage = storage;
    platform::install(std::move(p));
  }
  void TearDown() override { platform::install(nullptr); }

  // at() throws on an offset past the volume's bytes instead of reading outside them.
  std::uint8_t byteAt(std::uint64_t offset) const { return storage->bytes(device).at(offset); }

  std::shared_ptr<platform::fake::FakeStorage> storage = std::make_shared<platform::fake::FakeStorage>();
};

// Block 0 needs a seek to 1024 and ends at 1536, exactly where block 1 starts, so writing block 1
// succeeds with seek failing. Block 3 after block 1 skips a block, so it needs a seek to 1024 + 3
// * 512 = 2560, and the error names that offset.
TEST_F(RestorePartitionTest, ConsecutiveBlocksSeekOnlyBeforeTheFirst) {
  RestorePartition partition(device, windowStart, windowLength);
  partition.writeBlock(block(0, 0xA0));
  // A seek now would fail: the next block follows the last one.
  storage->fail(device, "seek", platform::err::InvalidParameter);
  partition.writeBlock(block(1, 0xA1));
  EXPECT_EQ(byteAt(windowStart), 0xA0);
  EXPECT_EQ(byteAt(windowStart + capacity), 0xA1);

  storage->fail(device, "seek", platform::err::InvalidParameter);
  EXPECT_EQ(errorOf([&] { partition.writeBlock(block(3, 0xA3)); })
                .rfind("Unable to seek to disk offset: " + std::to_string(windowStart + 3 * capacity), 0),
            0u);
}

// Block 3 ends on the window's last byte. Block 4 would start at 3072, the window end. wrapping is
// max / 512 = 2^55 - 1, whose offset 2^64 - 512 plus the 1024 start wraps around to 512, so the
// refusal must not rest on the wrapped sum.
TEST_F(RestorePartitionTest, BlocksMustLieInsideTheWindow) {
  RestorePartition partition(device, windowStart, windowLength);
  partition.writeBlock(block(3, 0xB3));
  EXPECT_EQ(byteAt(windowStart + windowLength - 1), 0xB3);

  const std::uint64_t wrapping = std::numeric_limits<std::uint64_t>::max() / capacity;
  for (std::uint64_t number : {std::uint64_t{4}, wrapping}) {
    const std::string error = errorOf([&] { partition.writeBlock(block(number, 0xCC)); });
    EXPECT_EQ(error.rfind("Writing block #" + std::to_string(number) +
                              " of size (512) to would write outside of partition range",
                          0),
              0u)
        << error;
  }
  // Neither refused block wrote past the window end or at the start of the volume.
  EXPECT_EQ(byteAt(windowStart + windowLength), 0);
  EXPECT_EQ(byteAt(0), 0);
}

// Every case is rejected before anything is written; byteAt(windowStart) is still zero afterwards,
// and 511 and 513 bytes are both refused against a size of 512.
TEST_F(RestorePartitionTest, UnfinishedOrMisSizedBlocksAreRefusedBeforeAnyWrite) {
  RestorePartition partition(device, windowStart, windowLength);
  const struct {
    std::shared_ptr<Block> block;
    std::string error;
  } cases[] = {
      {block(0, 1, true, false), "Block data was not uncompressed before attempting to write to disk"},
      {block(0, 1, false, true), "Block data was not decrypted before attempting to write to disk"},
      {block(0, 1, false, false, capacity - 1), "Block #0 holds 511 bytes, not its size of 512"},
      {block(0, 1, false, false, capacity + 1), "Block #0 holds 513 bytes, not its size of 512"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { partition.writeBlock(c.block); }).rfind(c.error, 0), 0u);
  EXPECT_EQ(byteAt(windowStart), 0);
}

// While a RestorePartition is open, its unshared handle makes both a shared read open and a second
// RestorePartition fail. Closing twice is accepted, and after the close the device opens again. A
// device that does not exist fails in the constructor.
TEST_F(RestorePartitionTest, DeviceIsHeldWithoutSharingUntilClosed) {
  {
    RestorePartition partition(device, windowStart, windowLength);
    EXPECT_FALSE(platform::storage().openVolume(device, platform::Access::Read, platform::Share::ReadWrite, {}));
    EXPECT_EQ(errorOf([&] { RestorePartition second(device, windowStart, windowLength); })
                  .rfind("Could not open disk: " + device + "  Error = 0x20", 0),
              0u);
    partition.close();
    partition.close();
    EXPECT_TRUE(platform::storage().openVolume(device, platform::Access::Read, platform::Share::ReadWrite, {}));
  }
  EXPECT_EQ(errorOf([&] { RestorePartition missing(device + "x", 0, windowLength); })
                .rfind("Could not open disk: " + device + "x  Error = 0x2", 0),
            0u);
}

// The second close raises nothing, so the handle counts as closed even when the first close fails.
TEST_F(RestorePartitionTest, FailedCloseStillLeavesItClosed) {
  RestorePartition partition(device, windowStart, windowLength);
  storage->fail(device, "close", platform::err::InvalidHandle);
  EXPECT_EQ(errorOf([&] { partition.close(); }).rfind("Unable to close file handle", 0), 0u);
  EXPECT_EQ(errorOf([&] { partition.close(); }), "");
}

// The message carries the injected system error's code in parentheses.
TEST_F(RestorePartitionTest, FailedWriteCarriesTheSystemError) {
  RestorePartition partition(device, windowStart, windowLength);
  storage->fail(device, "write", platform::err::DiskFull);
  EXPECT_EQ(errorOf([&] { partition.writeBlock(block(0, 1)); }).rfind("Failed to write block to disk. (112)", 0),
            0u);
}

}  // namespace
