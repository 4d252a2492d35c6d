// The disk reader of a backup: hands on, in ascending order, the blocks of
// the snapshot volume that are to be sent, reading contiguous candidates
// in runs. The blocks of a run are cut and digested by a few workers, the
// reader's own thread among them, while the reader hands on those that are
// ready; the next run is read ahead, so that its blocks are ready in turn.
#pragma once

#include "engine/block_transform_stage.h"
#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "engine/worker_pool.h"
#include "qon/producer.h"

#include <cstdint>
#include <memory>
#include <vector>

class BlockMap;
class BlockRun;
class BlockSumManager;
class MapBitmap;
class Volume;

class DiskProducer : public RequestStage<qon::Producer<BlockPtr>> {
 public:
  // The bytes of the blocks one worker digests at a time.
  static constexpr std::uint64_t chunkBytes = 128 << 10;

  // `changed`, when given, restricts the reading to those blocks.
  DiskProducer(Volume& volume, BlockMap& used, BlockChannel& out, qon::Latch& start,
               std::shared_ptr<winutil::NetLogger> logger, MapBitmap* changed,
               unsigned workers = BlockTransformStage::defaultWorkers());
  ~DiskProducer() override;

  void onStart() override;
  void onDone() override;

  // The next block to send; qon::pc_exception once every block was seen.
  BlockPtr produce() override;

  // Skips blocks whose digest equals the server's.
  void setBlockSums(BlockSumManager* sums) {
    blockSums = sums;
    checksumMode = sums != nullptr;
  }
  // The bit of every block handed on is cleared in `map`.
  void setSentClear(BlockMap* map) { sentClear = map; }

  bool isFinished() const { return finished; }

 private:
  BlockPtr nextBlock();
  BlockPtr nextChangedBlock();
  // A run read from the volume and the workers' digests of its blocks,
  // chunkClusters each.
  struct Run {
    std::unique_ptr<BlockRun> blocks;
    std::uint64_t start = 0;
    bool loaded = false;
    std::vector<WorkerPool::Ticket> chunks;
  };

  // Block n, from the run that holds it, the run read ahead, or a new run
  // read from n.
  BlockPtr read(std::uint64_t n);
  // When every in-use block is read and the current run was read whole,
  // reads the run after it, so that its blocks are cut while the current
  // one is handed on.
  void readAhead();
  // Reads `run` from n and hands its blocks to the workers.
  void load(Run& run, std::uint64_t n);
  // The in-use clusters from n on (n included) that one run may hold: in
  // changed-blocks mode only those of n's changed range.
  std::uint64_t runLength(std::uint64_t n);
  [[noreturn]] void finish();

  Volume& volume;
  BlockMap& used;
  BlockMap* sentClear = nullptr;
  BlockSumManager* blockSums = nullptr;
  std::uint64_t next = 0;
  bool checksumMode = false;
  bool finished = false;
  MapBitmap* changed;
  bool changedStarted = false;
  const unsigned workers;
  std::uint64_t chunkClusters = 1;
  Run current;
  Run ahead;
  // Last: its workers end before the runs they digest go.
  std::unique_ptr<WorkerPool> pool;
};
