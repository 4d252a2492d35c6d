// Throughput of block reads from an NTFS volume image and of the block
// transforms (deflate, encrypt, MD5) on 4 KiB blocks of real file data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "volume/block.h"
#include "volume/disk_volume.h"
#include "winutil/crypto_providers.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t blockSize = 4096;

fs::path selfPath() { return fs::read_symlink("/proc/self/exe"); }

// The bytes of this program, cut into 4 KiB blocks.
const std::vector<std::vector<std::uint8_t>>& fileBlocks() {
  static const std::vector<std::vector<std::uint8_t>> blocks = [] {
    std::ifstream in(selfPath(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize)
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + blockSize));
    return out;
  }();
  return blocks;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A machine root with one 1 GiB disk holding an NTFS volume of 4 KiB
// clusters (sparse), made with kmachine once per run.
class ImageMachine {
 public:
  ImageMachine() {
    const char* tool = std::getenv("KMACHINE");
    const fs::path kmachine = tool ? fs::path(tool) : selfPath().parent_path().parent_path() / "tools/kmachine";
    root_ = fs::temp_directory_path() / ("volume_bench." + std::to_string(::getpid()));
    const std::string k = kmachine.string() + " --machine " + root_.string() + " ";
    run(k + "init " + root_.string() + " > /dev/null");
    run(k + "disk add 0 --size 1100M");
    run(k + "disk mbr 0 7:2048:" + std::to_string((1ull << 30) / 512));
    run(k + "vol format 0:0 ntfs --cluster 4096 > /dev/null 2>&1");
    run(k + "vol put 0:0 " + selfPath().string() + " '\\data.bin' > /dev/null");
    setenv("KESTRAD_MACHINE", root_.c_str(), 1);
    platform::install(platform::makeLinuxPlatform());
    volume_ = DiskVolume::getAllDiskVolumes().at(0);
  }
  ~ImageMachine() {
    volume_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Volume& volume() { return *volume_; }

 private:
  fs::path root_;
  std::shared_ptr<DiskVolume> volume_;
};

void BM_VolumeGetBlock(benchmark::State& state) {
  static ImageMachine machine;
  Volume& volume = machine.volume();
  const std::uint64_t count = volume.getBlockCount();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto block = volume.getBlock(n);
    benchmark::DoNotOptimize(block->getData().data);
    n = (n + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * volume.getBlockSize()));
}
BENCHMARK(BM_VolumeGetBlock);

void BM_Deflate(benchmark::State& state) {
  const auto& blocks = fileBlocks();
  z_stream stream{};
  deflateInit(&stream, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    Block block(blockSize, i, blocks[i % blocks.size()], false, false);
    block.deflate(static_cast<std::uint32_t>(state.range(0)), stream);
    benchmark::DoNotOptimize(block.getLength());
    ++i;
  }
  deflateEnd(&stream);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}
BENCHMARK(BM_Deflate)->Arg(1)->Arg(6);

void BM_Encrypt(benchmark::State& state) {
  const auto& blocks = fileBlocks();
  BlockKey key;
  key.key.assign(16, 0x5C);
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
