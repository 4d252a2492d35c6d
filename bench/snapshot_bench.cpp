// Snapshot creation on a large volume and the cost of a 4 KiB volume write
// (as a restore writes) with and without a live snapshot, over a machine
// root made beforehand, e.g.:
//   kmachine init $R; kmachine --machine $R disk add 0 --size 2200M
//   kmachine --machine $R disk mbr 0 7:2048:4194304
//   kmachine --machine $R vol format 0:0 ntfs; kmachine --machine $R vol mount 0:0 'C:\'
//   (then fill the volume: e.g. dd 1400 MiB of data into disks/0.img past 64 MiB)
//   KESTRAD_MACHINE=$R snapshot_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/snapshot.h"
#include "platform/storage.h"

namespace {

namespace snap = platform::snap;

bool ready(benchmark::State& state) {
  static const bool installed = [] {
    if (!std::getenv("KESTRAD_MACHINE")) return false;
    platform::install(platform::makeLinuxPlatform());
    platform::process().enterApartment();
    return true;
  }();
  if (!installed) state.SkipWithError("KESTRAD_MACHINE names no machine root");
  return installed;
}

std::string volumeC() { return platform::storage().volumeAt("C:\\").value(); }

// A snapshot of C:, released with the object.
class LiveSnapshot {
 public:
  LiveSnapshot() {
    platform::snapshots().createSession(session_);
    snap::Guid set, id;
    session_->initializeForBackup(std::nullopt);
    session_->startSnapshotSet(set);
    session_->addToSnapshotSet(volumeC(), snap::Guid{}, id);
    std::unique_ptr<snap::AsyncOp> op;
    session_->doSnapshotSet(op);
    op->wait();
    snap::Hr status = 0;
    op->queryStatus(status);
    ok_ = status == snap::AsyncFinished;
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<snap::Session> session_;
  bool ok_ = false;
};

void BM_SnapshotSet(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto s = std::make_unique<LiveSnapshot>();
    if (!s->ok()) state.SkipWithError("the snapshot set failed");
    state.PauseTiming();  // the release is not part of the creation
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotSet)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Writes 4 KiB after 4 KiB from `start` through the handle, over 1 GiB.
template <class Handle>
void writeBlocks(benchmark::State& state, Handle& handle, std::uint64_t start) {
  const std::vector<std::uint8_t> block(4096, 0x5a);
  std::uint64_t at = 0;
  for (auto _ : state) {
    handle->seek(start + at);
    if (!handle->write(block.data(), block.size())) state.SkipWithError("write failed");
    at = (at + block.size()) % (1u << 30);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// Volume writes from 64 MiB into C:, with no snapshot (0) or with one live (1).
void BM_VolumeWrite4K(benchmark::State& state) {
  if (!ready(state)) return;
  std::unique_ptr<LiveSnapshot> snapshot;
  if (state.range(0)) snapshot = std::make_unique<LiveSnapshot>();
  std::string device = volumeC();
  device.pop_back();
  auto volume = platform::storage().openVolume(device, platform::Access::ReadWrite, platform::Share::ReadWrite, {});
  if (!volume) return state.SkipWithError("cannot open C:");
  writeBlocks(state, *volume, 64u << 20);
}
BENCHMARK(BM_VolumeWrite4K)->Arg(0)->Arg(1)->Iterations(20000);

// The same writes through disk 0, whose partition C: is (from 1 MiB).
void BM_DiskWrite4K(benchmark::State& state) {
  if (!ready(state)) return;
  auto disk = platform::storage().openDisk("\\\\.\\PHYSICALDRIVE0", platform::Access::ReadWrite,
                                           platform::Share::ReadWrite, {});
  if (!disk) return state.SkipWithError("cannot open disk 0");
  writeBlocks(state, *disk, 65u << 20);
}
BENCHMARK(BM_DiskWrite4K)->Iterations(20000);

}  // namespace
