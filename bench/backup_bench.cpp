// Throughput of the backup transfer: reader, compressor, encryptor and sender
// stages over a loopback connection whose far end discards what it gets, on
// an in-memory volume of 4 KiB clusters; and of the compressor and encryptor
// alone, between a feeder and a sink in memory; of the sender alone; and of
// block-sum intake and look-ups. Workers 0 is the stages' default pool, 1 a
// single worker per stage.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "bench/read_volume.h"
#include "engine/block_sum_manager.h"
#include "engine/block_transform_stage.h"
#include "engine/compression_cp.h"
#include "engine/disk_producer.h"
#include "engine/encryption_cp.h"
#include "engine/net_consumer.h"
#include "engine/pipeline.h"
#include "net/encrypted_message.h"
#include "net/key_msg.h"
#include "net/server_socket.h"
#include "net/socket.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "qon/consumer.h"
#include "qon/producer.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/volume.h"
#include "winutil/agent_options.h"
#include "winutil/crypto_providers.h"

namespace {

constexpr std::uint32_t clusterSize = 4096;
constexpr std::uint64_t clusters = 8192;  // 32 MiB, every cluster in use
const std::string device = "\\\\?\\Volume{bench000-0000-0000-0000-000000000001}";

// A mix like that of a system volume: half the clusters text from a small
// vocabulary, a quarter machine-code-like bytes, a quarter noise (data that
// is compressed already).
std::vector<std::uint8_t> volumeBytes() {
  // Picked from by the generator below, so each text cluster is a run of these tokens.
  static const char* const words[] = {"static", "const", "return", "include", "struct", "void",
                                      "int", "unsigned", "if", "else", "for", "while", "the",
                                      "block", "volume", "cluster", "size_t", "buffer", "error",
                                      "(", ")", "{", "}", ";", "=", "==", "->", "0", "1", "::"};
  std::vector<std::uint8_t> bytes(clusters * clusterSize);
  std::uint32_t x = 1;
  // A linear congruential generator seeded with 1, so every call to volumeBytes builds identical
  // bytes. Each step returns the upper 16 bits of the new 32-bit state.
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 16; };
  for (std::uint64_t n = 0; n < clusters; ++n) {
    std::uint8_t* c = bytes.data() + n * clusterSize;
    std::size_t i = 0;
    // Cluster n gets noise when n % 4 is 1, code-like bytes when it is 2, and text otherwise. For
    // example, clusters 0, 3 and 4 are text, 1 and 5 noise, and 2 and 6 code-like, which is half
    // text overall.
    switch (n % 4) {
      case 1:
        for (; i < clusterSize; ++i) c[i] = static_cast<std::uint8_t>(next());
        break;
      case 2:
        // About one byte in four is random; the rest are picked from the fixed table.
        for (; i < clusterSize; ++i)
          c[i] = next() % 4 == 0 ? static_cast<std::uint8_t>(next()) : "\x48\x89\x8b\xe8\x00\x0f\xff\xc3"[next() % 8];
        break;
      default:
        while (i < clusterSize) {
          const char* w = words[next() % (sizeof words / sizeof *words)];
          for (; *w && i < clusterSize; ++w) c[i++] = static_cast<std::uint8_t>(*w);
          // One separator follows each word unless the cluster is full: a newline about one time
          // in eight, otherwise a space. A word is cut short at the cluster's end.
          if (i < clusterSize) c[i++] = next() % 8 == 0 ? '\n' : ' ';
        }
    }
  }
  return bytes;
}

unsigned workersOf(std::int64_t arg) {
  // Argument 0 selects the stage's default pool size; any other value is the worker count itself.
  return arg == 0 ? BlockTransformStage::defaultWorkers() : static_cast<unsigned>(arg);
}

// A volume of `copies` times the mix, every cluster in use.
void installVolume(std::uint64_t copies = 1) {
  auto storage = std::make_shared<platform::fake::FakeStorage>();
  platform::fake::FakeVolume v;
  v.guidPath = device + "\\";
  v.ntfs = platform::NtfsGeometry{clusters * copies, 512, clusterSize};
  // One bitmap bit per cluster, all set, so every cluster is in use. For example, copies 8 gives
  // 65536 clusters and 8192 bitmap bytes.
  v.bitmap.assign(clusters * copies / 8, 0xFF);
  // Built once per process and appended `copies` times, so a larger volume repeats the same mix.
  static const std::vector<std::uint8_t> bytes = volumeBytes();
  v.bytes.reserve(bytes.size() * copies);
  for (std::uint64_t i = 0; i < copies; ++i) v.bytes.insert(v.bytes.end(), bytes.begin(), bytes.end());
  storage->addVolume(std::move(v));
  auto p = std::make_unique<platform::Platform>();
  p->storage = storage;
  p->process = std::make_shared<platform::FakeProcess>();
  platform::install(std::move(p));
}

// A loopback connection whose far end reads and drops everything.
class Loopback {
 public:
  Loopback() {
    // Port 0 lets the system pick a free port, which getsockname then reads back for the plain
    // socket to connect to.
    listener.bind(htonl(INADDR_LOOPBACK), 0);
    listener.listen();
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listener.getDescriptor(), reinterpret_cast<sockaddr*>(&a), &n);
    far = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Accepts the far socket's connection; this near side becomes the server connection that the
    // stages write to.
    near = listener.accept();
    // Reads in 1 MiB pieces and drops them until read returns 0 or fails, so the sender never
    // stalls on a full receive buffer.
    drain = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      while (::read(far, buffer.data(), buffer.size()) > 0) {
      }
    });
    connection = std::make_unique<Net::ServerSocket>(*near);
  }
  ~Loopback() {
    // Closing the near side makes read on the far end return 0, which ends the drain thread before
    // it is joined; the far socket is closed last.
    near->close();
    drain.join();
    ::close(far);
  }
  Net::ServerSocket& server() { return *connection; }

 private:
  Net::TcpListener listener;
  int far = -1;
  std::unique_ptr<Net::TcpSocket> near;
  std::thread drain;
  std::unique_ptr<Net::ServerSocket> connection;
};

// Each iteration builds a fresh pipeline over the same volume, connection and message. Only the
// stages chosen by compress and encrypt are started.
void runTransfer(benchmark::State& state, bool compress, bool encrypt, std::uint32_t level,
                 unsigned workers, std::uint64_t copies) {
  // The reader and the sender take the default.
  BlockTransformStage::setDefaultWorkers(workers);
  winutil::loadCryptoProviders();
  theAgentOptions = std::make_shared<AgentOptions>("/tmp");
  installVolume(copies);
  Loopback loopback;
  Net::ServerSocket& connection = loopback.server();
  const auto key = boost::make_shared<KeyMsg>(1, 128);
  EncryptedMessage message(connection);
  Volume volume(std::wstring(device.begin(), device.end()) + L"\\");
  // Filled from the volume's bitmap, here every block, so the reader reads all clusters.
  BlockMap used(volume.getBlockCount());
  volume.getBlockMap(used);

  for (auto _ : state) {
    Pipeline pipeline;
    qon::Latch& latch = pipeline.latch();
    BlockChannel& read = pipeline.addChannel();
    auto& reader = pipeline.make<DiskProducer>(volume, used, read, latch, nullptr, nullptr);
    BlockChannel& compressed = pipeline.addChannel();
    auto& compressor = pipeline.make<CompressionCP>(level, read, compressed, latch, nullptr, workers);
    // With compression off, the compressor is built but never started, and the encryptor reads the
    // reader's channel directly. The sender likewise reads past an unstarted encryptor.
    BlockChannel& toEncrypt = compress ? compressed : read;
    BlockChannel& encrypted = pipeline.addChannel();
    auto& encryptor =
        pipeline.make<EncryptionCP>(key.get(), toEncrypt, encrypted, latch, nullptr, workers);
    auto& sender =
        pipeline.make<NetConsumer>(connection, message, encrypt ? encrypted : toEncrypt, latch, nullptr);
    pipeline.start(reader);
    if (compress) pipeline.start(compressor);
    if (encrypt) pipeline.start(encryptor);
    pipeline.start(sender);
    pipeline.run();
    // An iteration counts as failed when the reader did not reach its end or any stage failed.
    if (!reader.isFinished() || pipeline.anyFailed()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * copies * clusters * clusterSize));
  platform::install(nullptr);
  BlockTransformStage::setDefaultWorkers(0);
}

void transfer(benchmark::State& state) {
  // The arguments are compress, encrypt, level and workers, in the order transferCases lists them.
  runTransfer(state, state.range(0) != 0, state.range(1) != 0,
              static_cast<std::uint32_t>(state.range(2)), workersOf(state.range(3)), 1);
}

// The plain backup of a volume 8 times as large, so that the start of each
// backup (its threads, the memory its channels fill) counts for little.
void plainTransfer(benchmark::State& state) {
  // Compression is off here, so level 6 has no effect.
  runTransfer(state, false, false, 6, workersOf(state.range(0)), 8);
}

// The reader alone, with its digests.
void reader(benchmark::State& state) {
  BlockTransformStage::setDefaultWorkers(workersOf(state.range(0)));
  winutil::loadCryptoProviders();
  installVolume();
  Volume volume(std::wstring(device.begin(), device.end()) + L"\\");
  BlockMap used(volume.getBlockCount());
  volume.getBlockMap(used);
  for (auto _ : state)
    if (!readUsedBlocks(volume, used)) state.SkipWithError("reading failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clusters * clusterSize));
  platform::install(nullptr);
  BlockTransformStage::setDefaultWorkers(0);
}
BENCHMARK(reader)->Arg(1)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

// Hands out fresh raw blocks of the volume's bytes.
class Feeder : public qon::Producer<BlockPtr> {
 public:
  Feeder(const std::vector<std::uint8_t>& bytes, BlockChannel& out, qon::Latch& start)
      : Producer(out, &start), bytes(bytes) {}
  BlockPtr produce() override {
    // After the last cluster it throws pc_exception instead of returning a block. Each block
    // carries a fresh copy of its cluster's 4096 bytes, so making it counts in the time.
    if (next == clusters) throw qon::pc_exception("fed");
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(next * clusterSize);
    return std::make_shared<Block>(clusterSize, next++,
                                   std::vector<std::uint8_t>(first, first + clusterSize), false, false);
  }

 private:
  // Held by reference, so the vector must outlive the pipeline, as the one in stages does.
  const std::vector<std::uint8_t>& bytes;
  std::uint64_t next = 0;
};

// The compressor and encryptor always both run here, and the sink discards the encrypted blocks,
// so no disk read or socket is in the timed loop.
void stages(benchmark::State& state) {
  const auto level = static_cast<std::uint32_t>(state.range(0));
  const unsigned workers = workersOf(state.range(1));
  winutil::loadCryptoProviders();
  const std::vector<std::uint8_t> bytes = volumeBytes();
  const KeyMsg key(1, 128);
  for (auto _ : state) {
    Pipeline pipeline;
    qon::Latch& latch = pipeline.latch();
    BlockChannel& read = pipeline.addChannel();
    BlockChannel& compressed = pipeline.addChannel();
    BlockChannel& encrypted = pipeline.addChannel();
    auto& feeder = pipeline.make<Feeder>(bytes, read, latch);
    auto& compressor = pipeline.make<CompressionCP>(level, read, compressed, latch, nullptr, workers);
    auto& encryptor = pipeline.make<EncryptionCP>(&key, compressed, encrypted, latch, nullptr, workers);
    auto& sink = pipeline.make<qon::Consumer<BlockPtr>>(encrypted, &latch);
    pipeline.start(feeder);
    pipeline.start(compressor);
    pipeline.start(encryptor);
    pipeline.start(sink);
    pipeline.run();
    if (pipeline.anyFailed()) state.SkipWithError("a stage failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clusters * clusterSize));
}

// For workers 1 and then 0, six cases each: plain, encrypted only, and compressed at levels 1 and
// 6 with and without encryption, twelve in all.
void transferCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"compress", "encrypt", "level", "workers"});
  for (std::int64_t workers : {1, 0}) {
    b->Args({0, 0, 6, workers});
    b->Args({0, 1, 6, workers});
    for (std::int64_t level : {1, 6}) {
      b->Args({1, 0, level, workers});
      b->Args({1, 1, level, workers});
    }
  }
}

BENCHMARK(transfer)->Apply(transferCases)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed number of times, for timing the whole process from outside.
BENCHMARK(plainTransfer)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("workers")
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs every pair of level 1 or 6 with workers 1 or 0, four cases.
BENCHMARK(stages)
    ->ArgsProduct({{1, 6}, {1, 0}})
    ->ArgNames({"level", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Hands on the same blocks again for every run.
class Replay : public RequestStage<qon::Producer<BlockPtr>> {
 public:
  Replay(const std::vector<BlockPtr>& blocks, BlockChannel& out, qon::Latch& start)
      : RequestStage(nullptr, start, out), blocks(blocks) {}
  // Returns the same shared block pointers on each run, so no block is read or copied inside the
  // timed loop.
  BlockPtr produce() override {
    if (next == blocks.size()) throw qon::pc_exception("done");
    return blocks[next++];
  }

 private:
  const std::vector<BlockPtr>& blocks;
  std::size_t next = 0;
};

// Plain blocks read once, and a connection to send them on.
struct SenderSetup {
  SenderSetup() {
    winutil::loadCryptoProviders();
    theAgentOptions = std::make_shared<AgentOptions>("/tmp");
    installVolume();
    Volume volume(std::wstring(device.begin(), device.end()) + L"\\");
    // Reads every cluster once through the fake platform, which is uninstalled right after; the
    // blocks stay held in `blocks`.
    for (std::uint64_t n = 0; n < clusters; ++n) blocks.push_back(volume.getBlock(n));
    platform::install(nullptr);
  }
  std::vector<BlockPtr> blocks;
  Loopback loopback;
  // Declared after loopback, so members are initialised in that order and the message is built
  // over a connection that already exists.
  EncryptedMessage message{loopback.server()};
};

// The sender alone.
void sender(benchmark::State& state) {
  // Static, so the reading and the connection are made on the first run and kept for both worker
  // settings.
  static SenderSetup setup;
  BlockTransformStage::setDefaultWorkers(workersOf(state.range(0)));
  for (auto _ : state) {
    Pipeline pipeline;
    BlockChannel& channel = pipeline.addChannel();
    auto& replay = pipeline.make<Replay>(setup.blocks, channel, pipeline.latch());
    auto& net = pipeline.make<NetConsumer>(setup.loopback.server(), setup.message, channel,
                                           pipeline.latch(), nullptr);
    pipeline.start(replay);
    pipeline.start(net);
    pipeline.run();
    if (pipeline.anyFailed()) state.SkipWithError("sending failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clusters * clusterSize));
  BlockTransformStage::setDefaultWorkers(0);
}
BENCHMARK(sender)->Arg(1)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

// Block-sum intake of a checksum incremental (every second block listed),
// then a look-up of every block, each with a block of its own (1 byte, so
// that making it costs little).
void blockSums(benchmark::State& state) {
  constexpr std::uint64_t blocks = 1 << 20;
  theAgentOptions = std::make_shared<AgentOptions>("/tmp");
  const std::uint8_t digest[16] = {};
  for (auto _ : state) {
    // Built fresh in each iteration, so its setup counts in the time.
    BlockSumManager sums("bench-sums", blocks);
    // Only even block numbers are given a digest, which is every second block.
    for (std::uint64_t n = 0; n < blocks; n += 2) sums.addDigest(n, digest);
    std::uint64_t same = 0;
    for (std::uint64_t n = 0; n < blocks; ++n)
      same += sums.isBlockDuplicate(std::make_shared<Block>(1, n)) ? 1 : 0;
    // The run fails unless exactly half the blocks are found as duplicates: 524288 of the 1048576.
    if (same != blocks / 2) state.SkipWithError("wrong look-ups");
  }
  // Counts look-ups, one per block, rather than bytes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks));
}
BENCHMARK(blockSums)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
