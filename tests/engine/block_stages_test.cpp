// The block transform stages: the cipher keyed once gives the bytes of one
// set up for each block, and a stage with several workers hands on the
// stream of a single worker, fails once and ends with its neighbours.
#include "backup_fixture.h"

#include "engine/block_key.h"
#include "engine/compression_cp.h"
#include "engine/decryption_cp.h"
#include "engine/encryption_cp.h"
#include "engine/inflate_cp.h"
#include "engine/md5_digest.h"
#include "engine/block_sum_manager.h"
#include "engine/pipeline.h"
#include "qon/consumer.h"
#include "qon/producer.h"
#include "volume/block.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

namespace {

using ::testing::HasSubstr;

// Every block is built with this capacity, and the longest raw blocks fill it exactly.
constexpr std::uint64_t capacity = 4096;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// A fresh cipher context, freed by its owner. Tests compare stage output with one of these set up
// for a single block.
Context newContext() { return Context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

std::vector<std::uint8_t> bytesOf(const Block& block) {
  const Block::View v = block.getData();
  return std::vector<std::uint8_t>(v.data, v.data + v.length);
}

// Block n: noise, runs of one value or zeros, of lengths from 1 byte up.
std::vector<std::uint8_t> rawBytes(std::uint64_t n) {
  // Lengths cycle over n % 8: a full block, one byte short, a single byte, and small sizes around
  // 8.
  const std::size_t lengths[] = {capacity, capacity, capacity - 1, 1, 8, 9, 100, capacity};
  std::vector<std::uint8_t> out(lengths[n % 8]);
  // The seed is derived from n, so each block's bytes are fixed and differ between blocks.
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // n % 3 picks the content: 0 gives noise from the generator, 1 gives i / 256 so each value
    // repeats 256 times, and 2 gives all zeros. Block 4, for example, is 8 bytes of i / 256, all
    // zero.
    out[i] = n % 3 == 0 ? static_cast<std::uint8_t>(x >> 16)
                        : static_cast<std::uint8_t>(n % 3 == 1 ? i / 256 : 0);
  }
  return out;
}

// What the collector saw of one block, compared field by field so that two pipeline runs can be
// checked equal.
struct Seen {
  std::uint64_t number;
  bool compressed, encrypted;
  std::vector<std::uint8_t> data;
  bool operator==(const Seen& o) const {
    return number == o.number && compressed == o.compressed && encrypted == o.encrypted &&
           data == o.data;
  }
};

// Hands out the blocks `make` builds for 0 to count - 1; `onBlock` may
// throw to end the stream another way.
class Feeder : public qon::Producer<BlockPtr> {
 public:
  Feeder(std::uint64_t count, std::function<BlockPtr(std::uint64_t)> make, BlockChannel& out,
         qon::Latch& start)
      : Producer(out, &start), count(count), make(std::move(make)) {}
  BlockPtr produce() override {
    // At count the feeder throws pc_exception to end the stream. At abortAt it throws
    // abort_exception instead, which the abort test relies on.
    if (next == count) throw qon::pc_exception("fed");
    if (next == abortAt) throw qon::abort_exception("feeder gives up");
    return make(next++);
  }
  std::uint64_t count;
  // All ones is never reached in these tests, so the feeder never aborts unless a test sets this.
  std::uint64_t abortAt = ~std::uint64_t{0};
  // Atomic because the test thread reads it while the feeder's thread advances it.
  std::atomic<std::uint64_t> next{0};

 private:
  std::function<BlockPtr(std::uint64_t)> make;
};

class Collector : public qon::Consumer<BlockPtr> {
 public:
  Collector(BlockChannel& in, qon::Latch& start) : Consumer(in, &start) {}
  void consume(BlockPtr b) override {
    // Throws once abortAt blocks are held, so with 300 the seen list keeps blocks 0 to 299.
    if (seen.size() == abortAt) throw qon::abort_exception("collector gives up");
    seen.push_back({b->getBlockNumber(), b->isCompressed(), b->isEncrypted(), bytesOf(*b)});
  }
  std::size_t abortAt = ~std::size_t{0};
  std::vector<Seen> seen;
};

BlockPtr rawBlock(std::uint64_t n) {
  return std::make_shared<Block>(capacity, n, rawBytes(n), false, false);
}

class BlockStagesTest : public ::testing::Test {
 protected:
  // Errors the stages log go to a LogLines sink whose state is kept in logState and read back by
  // errors().
  void SetUp() override {
    winutil::loadCryptoProviders();
    logState = std::make_shared<backuptest::LogLines::State>();
    winutil::Logger::instance()->setSystemLogger(std::make_unique<backuptest::LogLines>(logState));
  }
  // Removes the sink before logState is released.
  void TearDown() override { winutil::Logger::instance()->setSystemLogger(nullptr); }

  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(logState->mutex);
    std::vector<std::string> out;
    for (const auto& l : logState->lines)
      if (l.first == winutil::ERROR) out.push_back(l.second);
    return out;
  }

  // Backup direction: compressor and encryptor, each with `workers`.
  std::vector<Seen> backup(std::uint64_t count, unsigned workers) {
    // Feeder, compressor, encryptor and collector are linked by three channels. run returns once
    // the stages have ended, and the collector's list is the stream they handed on.
    Pipeline pipeline;
    BlockChannel& read = pipeline.addChannel();
    BlockChannel& compressed = pipeline.addChannel();
    BlockChannel& encrypted = pipeline.addChannel();
    auto& feeder = pipeline.make<Feeder>(count, rawBlock, read, pipeline.latch());
    auto& compressor =
        pipeline.make<CompressionCP>(1, read, compressed, pipeline.latch(), nullptr, workers);
    auto& encryptor =
        pipeline.make<EncryptionCP>(&keyMsg, compressed, encrypted, pipeline.latch(), nullptr, workers);
    auto& collector = pipeline.make<Collector>(encrypted, pipeline.latch());
    pipeline.start(feeder);
    pipeline.start(compressor);
    pipeline.start(encryptor);
    pipeline.start(collector);
    pipeline.run();
    EXPECT_FALSE(pipeline.anyFailed());
    return collector.seen;
  }

  // Restore direction over what a backup handed on.
  std::vector<Seen> restore(const std::vector<Seen>& stream, unsigned workers,
                            std::shared_ptr<winutil::NetLogger> logger = nullptr,
                            bool* failed = nullptr) {
    Pipeline pipeline;
    BlockChannel& received = pipeline.addChannel();
    BlockChannel& deciphered = pipeline.addChannel();
    BlockChannel& inflated = pipeline.addChannel();
    // Rebuilds each block from what a backup saw, flags included. stream is captured by reference
    // and outlives run().
    auto make = [&stream](std::uint64_t n) {
      const Seen& s = stream[n];
      return std::make_shared<Block>(capacity, s.number, s.data, s.compressed, s.encrypted);
    };
    auto& feeder = pipeline.make<Feeder>(stream.size(), make, received, pipeline.latch());
    auto& decrypter =
        pipeline.make<DecryptionCP>(keyMsg, received, deciphered, pipeline.latch(), logger, workers);
    auto& inflater = pipeline.make<InflateCP>(deciphered, inflated, pipeline.latch(), logger, workers);
    auto& collector = pipeline.make<Collector>(inflated, pipeline.latch());
    pipeline.start(feeder);
    pipeline.start(decrypter);
    pipeline.start(inflater);
    pipeline.start(collector);
    pipeline.run();
    // The inflater's failure is handed back instead of checked, since the failure test expects it
    // while the decrypter must not fail.
    if (failed) *failed = inflater.failed();
    EXPECT_FALSE(decrypter.failed());
    return collector.seen;
  }

  const KeyMsg keyMsg{1, 128};
  // Initialised from keyMsg, which is declared first and so is built first.
  const BlockKey key = toBlockKey(keyMsg);
  std::shared_ptr<backuptest::LogLines::State> logState;
};

TEST_F(BlockStagesTest, EncryptorGivesTheBytesOfACipherSetUpForEachBlock) {
  // These channels are never used: consumeProduce is called directly on the test thread.
  BlockChannel in(1), out(1);
  qon::Latch latch;
  EncryptionCP encryptor(&keyMsg, in, out, latch, nullptr, 1);
  // A context keyed for deciphering under the same key is set up again.
  auto reused = newContext();
  // reused is keyed for deciphering and then used to encipher. Its output must still match a fresh
  // context's.
  Block::prepareDecryption(key, reused.get());
  for (std::uint64_t n = 0; n < 16; ++n) {
    const BlockPtr viaStage = rawBlock(n);
    const BlockPtr afresh = rawBlock(n);
    const BlockPtr viaReused = rawBlock(n);
    afresh->encrypt(key, newContext().get());
    // The stage transforms the block in place and returns the same pointer.
    EXPECT_EQ(encryptor.consumeProduce(viaStage), viaStage);
    viaReused->encrypt(key, reused.get());
    ASSERT_TRUE(viaStage->isEncrypted());
    EXPECT_EQ(bytesOf(*viaStage), bytesOf(*afresh)) << n;
    EXPECT_EQ(bytesOf(*viaReused), bytesOf(*afresh)) << n;
    // Deciphering the fresh copy gives back rawBytes(n), a round trip over every length in the
    // cycle.
    afresh->decrypt(key, newContext().get());
    EXPECT_EQ(bytesOf(*afresh), rawBytes(n)) << n;
  }
}

TEST_F(BlockStagesTest, PooledStagesHandOnTheStreamOfOneWorker) {
  constexpr std::uint64_t count = 3000;
  // 3000 blocks cover every length and content pattern many times. The one-worker run is the
  // reference.
  const std::vector<Seen> single = backup(count, 1);
  ASSERT_EQ(single.size(), count);
  for (unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(workers);
    // Equality covers numbers, flags and bytes in order, so a pooled stage may not reorder blocks.
    EXPECT_TRUE(backup(count, workers) == single);
    // The restore side runs over the one-worker stream with the same worker counts.
    const std::vector<Seen> restored = restore(single, workers);
    ASSERT_EQ(restored.size(), count);
    for (std::uint64_t n = 0; n < count; ++n) {
      ASSERT_EQ(restored[n].number, n);
      ASSERT_EQ(restored[n].data, rawBytes(n)) << n;
      ASSERT_FALSE(restored[n].compressed || restored[n].encrypted);
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(BlockStagesTest, FailingBlocksFailTheStageOnceWithTheirLogLinesOnTheConnection) {
  // Blocks 200 to 209 become 64 bytes of 0x5A flagged compressed but not encrypted. The decrypter
  // must not fail on them, and the inflater does.
  std::vector<Seen> stream = backup(400, 4);
  // Several corrupt compressed blocks in a row, any of them may be
  // inflated first.
  for (std::uint64_t n = 200; n < 210; ++n) stream[n] = {n, true, false, std::vector<std::uint8_t>(64, 0x5A)};
  const auto logger = std::make_shared<winutil::NetLogger>();
  bool failed = false;
  const std::vector<Seen> restored = restore(stream, 4, logger, &failed);

  EXPECT_TRUE(failed);
  // Order is kept, so nothing from block 200 on reaches the collector: at most 200 blocks.
  EXPECT_LE(restored.size(), 200u);
  const std::vector<std::string> lines = errors();
  // Exactly one such line, however many of the ten bad blocks the workers reach.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("Error while decompressing blocks: error during block inflation (", 0) == 0;
                          }),
            1);
  // takePending gives the text queued for the connection. It must carry the same message and the
  // cause of the failure.
  const std::string sent = logger->takePending();
  EXPECT_THAT(sent, HasSubstr("Error while decompressing blocks: error during block inflation ("));
  EXPECT_THAT(sent, HasSubstr("corrupt data detected during inflate"));
}

TEST_F(BlockStagesTest, AnAbortOnEitherSideEndsEveryWorker) {
  struct Case {
    const char* side;
    std::uint64_t feederAbortAt;
    std::size_t collectorAbortAt;
  };
  // Upstream, the feeder gives up at block 700; downstream, the collector gives up after 300
  // blocks. All ones turns off the other side's abort.
  for (const Case& c : {Case{"upstream", 700, ~std::size_t{0}}, Case{"downstream", ~std::uint64_t{0}, 300}}) {
    SCOPED_TRACE(c.side);
    Pipeline pipeline;
    BlockChannel& read = pipeline.addChannel();
    BlockChannel& compressed = pipeline.addChannel();
    auto& feeder = pipeline.make<Feeder>(100000, rawBlock, read, pipeline.latch());
    feeder.abortAt = c.feederAbortAt;
    auto& compressor = pipeline.make<CompressionCP>(6, read, compressed, pipeline.latch(), nullptr, 4);
    auto& collector = pipeline.make<Collector>(compressed, pipeline.latch());
    collector.abortAt = c.collectorAbortAt;
    pipeline.start(feeder);
    pipeline.start(compressor);
    pipeline.start(collector);
    pipeline.run();  // returns only when the helpers have ended too

    // An abort from a neighbour ends the compressor as aborted, not failed.
    EXPECT_FALSE(compressor.failed());
    EXPECT_TRUE(compressor.isAborted());
    // The feeder stopped well short of its 100,000 blocks.
    EXPECT_LT(feeder.next.load(), 100000u);
    // Whatever arrived came in order from block 0.
    for (std::size_t k = 0; k < collector.seen.size(); ++k) ASSERT_EQ(collector.seen[k].number, k);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(BlockStagesTest, BlocksInsideAStageAreBoundedByItsWorkers) {
  constexpr unsigned workers = 4;
  // One slot per channel, so the feeder's count below shows how many blocks the stage itself
  // holds.
  BlockChannel in(1), out(1);
  qon::Latch latch;
  Feeder feeder(100000, rawBlock, in, latch);
  CompressionCP compressor(1, in, out, latch, nullptr, workers);
  boost::thread feeding([&] { feeder(); });
  boost::thread compressing([&] { compressor(); });
  // Both threads wait on the latch until this point.
  latch.release();
  // Nobody takes from the output: the stage fills its window and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One in the feeder's hand, one in each channel, two per worker.
  EXPECT_LE(feeder.next.load(), 1 + 1 + 1 + 2 * workers);
  // Aborting both channels wakes the blocked feeder and stage, so the joins return.
  in.abort(true);
  out.abort(true);
  feeding.join();
  compressing.join();
}

class PooledTransferTest : public backuptest::BackupFixture {
 protected:
  void TearDown() override {
    // Resets the default worker count so that one test's setting does not carry into the next.
    BlockTransformStage::setDefaultWorkers(0);
    BackupFixture::TearDown();
  }
};

// Every stage of a backup, the reader and the sender included, sends with
// its default workers the stream of a single worker: the same batches, and
// blocks whose headers and batch digests the server checks.
TEST_F(PooledTransferTest, PooledAndSingleWorkerBackupsSendTheSameStream) {
  struct Sent {
    std::vector<std::uint16_t> batches;
    std::vector<std::tuple<std::uint64_t, bool, std::uint32_t, peer::Bytes>> blocks;
    std::vector<std::string> warnings;
    bool operator==(const Sent& o) const {
      return batches == o.batches && blocks == o.blocks && warnings == o.warnings;
    }
  };
  struct Case {
    std::string name;
    std::uint64_t clusters;
    std::uint64_t gapEvery;  // cluster n is free when n % gapEvery == gapEvery - 1
    std::uint32_t incremental, compression, encryption;
    int failedReads;
    std::vector<std::uint16_t> batches;
  };
  // gapEvery 5 frees clusters 4, 9, 14 and so on, leaving 560 of 700 in use: 256 + 256 + 48. Plain
  // frees 999, 1999 and 2999, so 2997 are sent as eleven 256s and 181. With checksums the server
  // holds the even clusters, leaving the 1497 odd ones: five 256s and 217.
  const std::vector<Case> cases = {
      {"compressed and enciphered", 700, 5, 0, 1, 1, 0, {256, 256, 48}},
      // Runs of many cuts, the first one's read failing: its blocks are read
      // one by one, the first unreadable, the second on its second try.
      {"plain", 3000, 1000, 0, 0, 0, 5, {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 181}},
      // The server holds the even blocks.
      {"checksums", 3000, 1000, 1, 0, 0, 5, {256, 256, 256, 256, 256, 217}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> runs;
    for (unsigned workers : {1u, 4u}) {
      // A fresh fixture per worker count, so both runs start from the same volume and storage.
      TearDown();
      SetUp();
      BlockTransformStage::setDefaultWorkers(workers);
      std::vector<std::uint64_t> inUse;
      for (std::uint64_t n = 0; n < c.clusters; ++n)
        if (n % c.gapEvery != c.gapEvery - 1) inUse.push_back(n);
      addVolume(c.clusters, inUse);
      if (c.failedReads > 0)
        storage->fail(backuptest::device, "read", platform::err::IoDevice, c.failedReads);
      BlockMap unsent(c.clusters);
      // Every in-use cluster starts unsent.
      unsent.copyFrom(*used);
      BlockSumManager sums("v", c.clusters);
      for (std::uint64_t n = 0; n < c.clusters; n += 2) {
        // Digests of the even clusters' real contents, so the checksums case finds those clusters
        // duplicate.
        const auto digest = Md5Digest::of(backuptest::clusterBytes(n).data(), backuptest::clusterSize);
        sums.addDigest(n, digest.data());
      }
      BackupRequestProbe::set(*request, c.incremental, false, c.compression, 6, c.encryption);

      const auto t = transfer(unsent, sums, nullptr, c.encryption);
      ASSERT_EQ(t.error, "");
      // Warnings logged during the transfer are part of what must match between runs.
      Sent sent{t.batchSizes, {}, logged(winutil::WARN)};
      for (const auto& b : t.blocks) sent.blocks.emplace_back(b.number, b.compressed, b.wireLength, b.data);
      runs.push_back(sent);
    }
    EXPECT_EQ(runs[0].batches, c.batches);
    EXPECT_EQ(runs[0].warnings.size(), c.failedReads > 0 ? 2u : 0u);
    // The four-worker run must send exactly the batches, block headers, data and warnings of the
    // single-worker run.
    EXPECT_TRUE(runs[1] == runs[0]);
  }
}

}  // namespace
