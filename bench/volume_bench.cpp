// Throughput of block reads from an NTFS volume image (single blocks, and
// the backup's disk reader over every in-use cluster) and of the block
// transforms (deflate, encrypt, MD5) on 4 KiB blocks of real file data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/read_volume.h"
#include "tests/volume/image_machine.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/disk_volume.h"
#include "winutil/crypto_providers.h"

namespace {

namespace fs = std::filesystem;
// Block size of the transform benchmarks, the same size as the 4096-byte clusters the machine
// formats with.
constexpr std::size_t blockSize = 4096;

// The running executable, resolved through the Linux /proc link; it supplies real file data both
// for the transform blocks and for the volume's data.bin.
fs::path selfPath() { return fs::read_symlink("/proc/self/exe"); }

// The bytes of this program, cut into 4 KiB blocks.
const std::vector<std::vector<std::uint8_t>>& fileBlocks() {
  // Built on the first call and then shared by the deflate, encrypt and digest benchmarks.
  static const std::vector<std::vector<std::uint8_t>> blocks = [] {
    std::ifstream in(selfPath(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> out;
    // Only whole blocks are kept: a 10000-byte file gives two blocks and drops its last 1808
    // bytes, and a file shorter than 4096 bytes gives no blocks.
    for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize)
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + blockSize));
    return out;
  }();
  return blocks;
}

// Appends regular files of `dir` to `out` until about `bytes` are copied.
void appendFiles(const char* dir, std::uintmax_t bytes, std::ofstream& out) {
  std::vector<char> buffer(1 << 16);
  std::error_code ec;
  std::uintmax_t copied = 0;
  // The error_code overloads stop unreadable entries from throwing. The budget is checked only
  // between files, so the last file copied can overshoot it: with 47 MiB copied of 48, a 5 MiB
  // file still goes in whole.
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end && copied < bytes; it.increment(ec)) {
    if (ec || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Also accepts a failed read that filled part of the buffer, so the short final chunk of each
    // file is still written.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      out.write(buffer.data(), in.gcount());
      copied += static_cast<std::uintmax_t>(in.gcount());
    }
  }
}

// One 1 GiB disk holding an NTFS volume of 4 KiB clusters (sparse), made
// with kmachine once per run: this program, and about 64 MiB of libraries
// and headers in a second file.
class BenchMachine {
 public:
  BenchMachine() {
    // The order matters: the disk before its partition table, the partition before its format, the
    // format before any file is put.
    machine_.kmachine("disk add 0 --size 1100M");
    // The partition starts at sector 2048 and spans (1<<30)/512 = 2097152 sectors of 512 bytes, so
    // 1 GiB, which fits in the 1100M disk.
    machine_.kmachine("disk mbr 0 7:2048:" + std::to_string((1ull << 30) / 512));
    machine_.kmachine("vol format 0:0 ntfs --cluster 4096");
    machine_.kmachine("vol put 0:0 '" + selfPath().string() + "' '\\data.bin'");
    const fs::path mix = machine_.root() / "mix.bin";
    {
      // The stream's scope closes before kmachine reads mix.bin, so all its bytes are written out.
      std::ofstream out(mix, std::ios::binary);
      // 48u << 20 is 48 MiB of libraries, and 16u << 20 below is 16 MiB of headers.
      appendFiles("/usr/lib/x86_64-linux-gnu", 48u << 20, out);
      appendFiles("/usr/include", 16u << 20, out);
    }
    machine_.kmachine("vol put 0:0 '" + mix.string() + "' '\\mix.bin'");
    fs::remove(mix);
    machine_.activate();
    // at(0) throws std::out_of_range if no disk volume is found.
    volume_ = DiskVolume::getAllDiskVolumes().at(0);
  }
  Volume& volume() { return *volume_; }

 private:
  testutil::ImageMachine machine_;
  std::shared_ptr<DiskVolume> volume_;
};

void BM_VolumeGetBlock(benchmark::State& state) {
  // This static is separate from the one in BM_DiskReader, so each of the two benchmarks builds
  // its own machine, once, on its first call.
  static BenchMachine machine;
  Volume& volume = machine.volume();
  const std::uint64_t count = volume.getBlockCount();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto block = volume.getBlock(n);
    benchmark::DoNotOptimize(block->getData().data);
    // Cycles through every block number, wrapping from count - 1 back to 0.
    n = (n + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * volume.getBlockSize()));
}
BENCHMARK(BM_VolumeGetBlock);

// The backup's disk reader over every in-use cluster of the volume.
void BM_DiskReader(benchmark::State& state) {
  static BenchMachine machine;
  Volume& volume = machine.volume();
  // The in-use map is filled once outside the timed loop, so only readUsedBlocks is measured.
  BlockMap used(volume.getBlockCount());
  volume.getBlockMap(used);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto read = readUsedBlocks(volume, used);
    // A failed read marks the run as failed and adds zero bytes through value_or(0).
    if (!read) state.SkipWithError("reading failed");
    bytes += read.value_or(0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// One iteration reads the whole in-use set, hence milliseconds and wall-clock time.
BENCHMARK(BM_DiskReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Deflate(benchmark::State& state) {
  const auto& blocks = fileBlocks();
  z_stream stream{};
  // The zlib level is the benchmark argument; the one stream serves every block and is ended after
  // the loop.
  deflateInit(&stream, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // Building the Block is part of each timed iteration; i cycles through the file's blocks.
    Block block(blockSize, i, blocks[i % blocks.size()], false, false);
    block.deflate(static_cast<std::uint32_t>(state.range(0)), stream);
    benchmark::DoNotOptimize(block.getLength());
    ++i;
  }
  deflateEnd(&stream);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}
// Runs twice, at zlib levels 1 and 6.
BENCHMARK(BM_Deflate)->Arg(1)->Arg(6);

void BM_Encrypt(benchmark::State& state) {
  const auto& blocks = fileBlocks();
  BlockKey key;
  // A fixed 16-byte key; the IV stays as BlockKey leaves it.
  key.key.assign(16, 0x5C);
  // One cipher context is reused for every block and freed after the loop.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::size_t i = 0;
  for (auto _ : state) {
    Block block(blockSize, i, blocks[i % blocks.size()], false, false);
    block.encrypt(key, ctx);
    benchmark::DoNotOptimize(block.getLength());
    ++i;
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}
BENCHMARK(BM_Encrypt);

void BM_Md5Digest(benchmark::State& state) {
  const auto& blocks = fileBlocks();
  std::size_t i = 0;
  for (auto _ : state) {
    Block block(blockSize, i, blocks[i % blocks.size()], false, false);
    block.computeDigest();
    benchmark::DoNotOptimize(block.getDigest().data);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}
BENCHMARK(BM_Md5Digest);

}  // namespace
