/*
 * Tests BlockRun, which reads a span of consecutive clusters from a Volume and hands out each
 * cluster as a Block. The fixture puts an eight-cluster NTFS volume with 512-byte clusters and a
 * patterned byte content into the FakeMachine storage, then opens it as a Volume. cluster(n)
 * slices out the bytes a correct read of cluster n yields. Scripted cases shorten the run's read
 * or make seeks or reads fail. Each case checks that every block in the run still matches a
 * single-cluster read in data and digest, and that only failures that persist for one block reach
 * the log or raise an error naming it.
 */
#include "volume/block_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/volume/fake_machine.h"
#include "tests/volume/log_capture.h"
#include "tests/winutil/failure_text.h"
#include "volume/block.h"
#include "volume/volume.h"

namespace {

namespace err = platform::err;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t clusterSize = 512;
constexpr std::uint64_t clusters = 8;
const std::string device = "\\\\?\\Volume{b10c0000-0000-0000-0000-000000000001}";

// dataOf copies getData().length bytes; digestOf copies a fixed 16 bytes of the digest.
Bytes dataOf(const Block& b) { return Bytes(b.getData().data, b.getData().data + b.getData().length); }
Bytes digestOf(const Block& b) { return Bytes(b.getDigest().data, b.getDigest().data + 16); }

class BlockRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::FakeVolume v;
    v.guidPath = device + "\\";
    v.ntfs = platform::NtfsGeometry{clusters, 512, clusterSize};
    for (std::size_t i = 0; i < clusters * clusterSize; ++i)
      v.bytes.push_back(static_cast<std::uint8_t>(i * 7 + i / clusterSize));
    bytes = v.bytes;
    machine.storage().addVolume(v);
    // The ASCII guid path is widened character by character for the wide-string Volume
    // constructor.
    volume = std::make_unique<Volume>(std::wstring(v.guidPath.begin(), v.guidPath.end()));
  }
  Bytes cluster(std::uint64_t n) const {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(n * clusterSize),
                 bytes.begin() + static_cast<std::ptrdiff_t>((n + 1) * clusterSize));
  }

  testutil::FakeMachine machine;
  Bytes bytes;
  std::unique_ptr<Volume> volume;
};

TEST_F(BlockRunTest, RunOfAMebibyteAtMost) {
  BlockRun run(*volume);
  // 2048 clusters of 512 bytes make 1 MiB, the cap on one run read.
  EXPECT_EQ(run.maxClusters(), 2048u);
}

// Clusters 2 to 6 read as one run, whatever the device does to that read:
// every block is the one a single read gives, and a block whose own reads
// keep failing fails as it would alone.
TEST_F(BlockRunTest, BlocksMatchSingleReadsWhateverTheRunReadGets) {
  struct Case {
    std::string name;
    std::function<void(platform::fake::FakeStorage&)> script;
    std::vector<std::string> warnings;
    std::optional<std::uint64_t> zeroBlock;
  };
  // warnings lists the exact WARN lines expected; zeroBlock names the one block expected to read
  // as all zeros, if any.
  const std::vector<Case> cases = {
      {"whole run", [](auto&) {}, {}, {}},
      {"short run read", [](auto& s) { s.shortReadAt(device, 2 * clusterSize, 700); }, {}, {}},
      {"failed seek", [](auto& s) { s.fail(device, "seek", err::IoDevice); }, {}, {}},
      {"failed run read", [](auto& s) { s.fail(device, "read", err::Crc); }, {}, {}},
      // The run read, then the first block's own three tries.
      {"first block unreadable",
       [](auto& s) { s.fail(device, "read", err::IoDevice, 4); },
       {"Failed to read block 2: The request could not be performed because of an I/O device "
        "error.\r\n"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    // The script is applied before the run is created, so the run's read and the blocks' own reads
    // meet the scripted device.
    c.script(machine.storage());
    BlockRun run(*volume);
    // read(2, 5) covers clusters 2 to 6, so holds is false for 1 and 7 at either edge.
    run.read(2, 5);
    EXPECT_FALSE(run.holds(1));
    EXPECT_FALSE(run.holds(7));
    for (std::uint64_t n = 2; n <= 6; ++n) {
      ASSERT_TRUE(run.holds(n));
      const auto block = run.block(n);
      // An empty optional never compares equal to n, so only the unreadable case expects zeros,
      // and only for block 2.
      const Bytes want = c.zeroBlock == n ? Bytes(clusterSize, 0) : cluster(n);
      EXPECT_EQ(block->getBlockNumber(), n);
      EXPECT_TRUE(block->isLoaded());
      EXPECT_EQ(dataOf(*block), want) << n;
      EXPECT_EQ(block->getCapacity(), clusterSize);
      // Block(capacity, number, data, compressed, encrypted): the reference is plain data whose
      // digest the run's block must match.
      Block reference(clusterSize, n, want, false, false);
      reference.computeDigest();
      EXPECT_EQ(digestOf(*block), digestOf(reference)) << n;
    }
    EXPECT_EQ(log.at(winutil::WARN), c.warnings);
  }
}

TEST_F(BlockRunTest, BlockThatCannotBeReadFailsWithItsNumber) {
  // Two Access denied failures: the run read, then block 3's own read. This error raises without
  // retrying, so run.block(3) throws, while block 4's read comes after the scripted failures are
  // used up and succeeds.
  machine.storage().fail(device, "read", err::AccessDenied, 2);
  BlockRun run(*volume);
  run.read(3, 2);
  EXPECT_TRUE(testutil::startsWith(testutil::failureOf([&] { run.block(3); }),
                                   "Failed to read block 3: Access is denied.\r\n ("));
  EXPECT_EQ(dataOf(*run.block(4)), cluster(4));
}

}  // namespace
