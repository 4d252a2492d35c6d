// What a handshake pays for the agent's keys when its key files have not
// changed since the last connection, and what the allow-list check of a sent
// key pays in a directory of ten server keys.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/allow_directory.h"
#include "net/key_files.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

Encryption::KeyFilePaths keyFilesIn(const fs::path& dir) {
  Encryption::KeyFilePaths paths;
  paths.rsaKeyFile = (dir / "rsa.key").string();
  paths.rsaPublicKeyFile = (dir / "rsa_public.key").string();
  paths.backupKeyFile = (dir / "backup.key").string();
  return paths;
}

struct AgentKeys {
  RsaKeyPtr privateKey;
  std::string publicKey;
  boost::shared_ptr<KeyMsg> backupKey;

  void load(const Encryption::KeyFilePaths& files) {
    Encryption::loadAgentKeys(files, privateKey, publicKey, backupKey);
  }
};

void BM_LoadAgentKeysUnchanged(benchmark::State& state) {
  const TempDir dir;
  const Encryption::KeyFilePaths files = keyFilesIn(dir.path);
  AgentKeys keys;
  keys.load(files);  // creates the files
  for (auto _ : state) {
    keys.load(files);
    benchmark::DoNotOptimize(keys.backupKey);
  }
}
BENCHMARK(BM_LoadAgentKeysUnchanged)->Unit(benchmark::kMicrosecond);

// Ten servers' key files named by their addresses; the agent's own public key
// stands for a key that is in none of them.
struct AllowDir {
  AllowDir() {
    for (int i = 0; i < 10; ++i) {
      const TempDir pair;
      AgentKeys keys;
      keys.load(keyFilesIn(pair.path));
      std::ofstream(dir.path / ("10.0.0." + std::to_string(i + 1))) << keys.publicKey;
      if (i == 9) last = publicKeyFromPem(keys.publicKey);
    }
    const TempDir own;
    AgentKeys keys;
    keys.load(keyFilesIn(own.path));
    unknown = publicKeyFromPem(keys.publicKey);
  }
  TempDir dir;
  RsaKeyPtr last;
  RsaKeyPtr unknown;
};

void BM_AllowDirHoldsUnknownKey(benchmark::State& state) {
  const AllowDir allow;
  const Net::AllowDirectory directory(allow.dir.path.string());
  for (auto _ : state) benchmark::DoNotOptimize(directory.holdsKey(allow.unknown));
}
BENCHMARK(BM_AllowDirHoldsUnknownKey)->Unit(benchmark::kMicrosecond);

void BM_AllowDirKeyForAddress(benchmark::State& state) {
  const AllowDir allow;
  const Net::AllowDirectory directory(allow.dir.path.string());
  for (auto _ : state) benchmark::DoNotOptimize(directory.keyForAddress("10.0.0.10"));
}
BENCHMARK(BM_AllowDirKeyForAddress)->Unit(benchmark::kMicrosecond);

// An unknown key against `state.range(0)` files of 64 KiB that hold no key,
// as an allowed server or an operator may leave them, beside the ten keys.
void BM_AllowDirUnknownKeyAmongGarbage(benchmark::State& state) {
  const AllowDir allow;
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(allow.dir.path / ("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)))
        << std::string(Net::maxAllowFileSize, 'x');
  const Net::AllowDirectory directory(allow.dir.path.string(),
                                      [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });
  directory.holdsKey(allow.unknown);  // the first check reads them all
  for (auto _ : state) benchmark::DoNotOptimize(directory.holdsKey(allow.unknown));
}
BENCHMARK(BM_AllowDirUnknownKeyAmongGarbage)->Arg(240)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
