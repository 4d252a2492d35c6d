// Throughput of the restore stages: blocks deciphered, inflated and written
// into an in-memory partition by their own threads, as a restore runs them
// behind the network reader. Workers 0 is the stages' default pool, 1 a
// single worker per stage.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "engine/block_transform_stage.h"
#include "engine/decryption_cp.h"
#include "engine/disk_consumer.h"
#include "engine/inflate_cp.h"
#include "engine/pipeline.h"
#include "engine/restore_partition.h"
#include "net/key_msg.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "qon/producer.h"
#include "volume/block.h"
#include "winutil/crypto_providers.h"

namespace {

constexpr std::uint64_t blockSize = 4096;
// 2048 blocks of 4096 bytes make 8 MiB per iteration, which is the size of the fake volume and of
// the partition written.
constexpr std::uint64_t blockCount = 2048;
const std::string device = "\\\\?\\Volume{be4c0000-0000-0000-0000-000000000001}";

struct Encoded {
  std::vector<std::uint8_t> data;
  bool compressed;
};

// Hands out fresh blocks built from the encoded forms.
class Feeder : public qon::Producer<BlockPtr> {
 public:
  Feeder(const std::vector<Encoded>& encoded, BlockChannel& out, qon::Latch& start)
      : Producer(out, &start), encoded(encoded) {}
  // Each call wraps the next encoded block in a new Block numbered by its index, so the new Feeder
  // made in every iteration replays the same blocks from 0; after the last block it throws
  // qon::pc_exception.
  BlockPtr produce() override {
    if (next == encoded.size()) throw qon::pc_exception("fed");
    const Encoded& e = encoded[next];
    return std::make_shared<Block>(blockSize, next++, e.data, e.compressed, true);
  }

 private:
  // Only a reference is held, so the vector must outlive the feeder; that holds here because it is
  // built once before the timing loop.
  const std::vector<Encoded>& encoded;
  std::uint64_t next = 0;
};

// Half the blocks compressible, all enciphered with one key.
std::vector<Encoded> encodeBlocks(const KeyMsg& key) {
  // One deflate stream and one cipher context serve all the blocks and are released at the end.
  z_stream deflater{};
  deflateInit(&deflater, 6);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  BlockKey blockKey;
  const std::string k = key.getKey(), iv = key.getIV();
  blockKey.key.assign(k.begin(), k.end());
  // The IV is copied into blockKey's fixed array, so it must not be longer than that array.
  std::copy(iv.begin(), iv.end(), blockKey.iv.begin());
  std::vector<Encoded> out;
  std::uint32_t x = 1;
  for (std::uint64_t n = 0; n < blockCount; ++n) {
    std::vector<std::uint8_t> raw(blockSize);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A linear congruential generator: even blocks hold runs of 64 equal bytes (0, then 1, up to
      // 63) and compress well, while odd blocks take high bits of the generator.
      x = x * 1103515245u + 12345u;
      raw[i] = n % 2 == 0 ? static_cast<std::uint8_t>(i / 64) : static_cast<std::uint8_t>(x >> 16);
    }
    Block block(blockSize, n, std::move(raw), false, false);
    block.deflate(6, deflater);
    block.encrypt(blockKey, context);
    const Block::View v = block.getData();
    // The compressed flag is read back from the block rather than taken from n, and the bytes kept
    // are the final enciphered form that the feeder replays.
    out.push_back({std::vector<std::uint8_t>(v.data, v.data + v.length), block.isCompressed()});
  }
  EVP_CIPHER_CTX_free(context);
  deflateEnd(&deflater);
  return out;
}

void BM_RestoreStages(benchmark::State& state) {
  // Argument 0 selects BlockTransformStage's default worker count; any other value is used as the
  // count for both transform stages.
  const unsigned workers = state.range(0) == 0 ? BlockTransformStage::defaultWorkers()
                                               : static_cast<unsigned>(state.range(0));
  winutil::loadCryptoProviders();
  auto storage = std::make_shared<platform::fake::FakeStorage>();
  platform::fake::FakeVolume volume;
  // The fake volume is registered as device plus a trailing backslash, while the partition below
  // is opened on device itself from offset 0.
  volume.guidPath = device + "\\";
  volume.bytes.assign(blockCount * blockSize, 0);
  storage->addVolume(volume);
  auto p = std::make_unique<platform::Platform>();
  p->storage = storage;
  p->process = std::make_shared<platform::FakeProcess>();
  platform::install(std::move(p));

  const KeyMsg key(1, 128);
  const std::vector<Encoded> encoded = encodeBlocks(key);
  for (auto _ : state) {
    RestorePartition partition(device, 0, blockCount * blockSize);
    Pipeline pipeline;
    BlockChannel& received = pipeline.addChannel();
    BlockChannel& deciphered = pipeline.addChannel();
    BlockChannel& inflated = pipeline.addChannel();
    // Blocks flow from the feeder to the decrypter, the inflater and the writer through the three
    // channels.
    auto& feeder = pipeline.make<Feeder>(encoded, received, pipeline.latch());
    auto& decrypter =
        pipeline.make<DecryptionCP>(key, received, deciphered, pipeline.latch(), nullptr, workers);
    auto& inflater =
        pipeline.make<InflateCP>(deciphered, inflated, pipeline.latch(), nullptr, workers);
    auto& writer = pipeline.make<DiskConsumer>(&partition, inflated, pipeline.latch(), nullptr);
    pipeline.start(feeder);
    pipeline.start(decrypter);
    pipeline.start(inflater);
    pipeline.start(writer);
    pipeline.run();
    if (pipeline.anyFailed()) state.SkipWithError("a restore stage failed");
  }
  // The bytes counted are the raw block bytes, 8 MiB per iteration, not the encoded bytes fed in.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockCount * blockSize));
  platform::install(nullptr);
}
BENCHMARK(BM_RestoreStages)->Arg(1)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
