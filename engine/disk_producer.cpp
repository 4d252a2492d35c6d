/*
 * Reads the volume's in-use blocks in ascending order and hands them on. produce chooses the
 * changed-blocks walk or the plain walk, and both call read. read keeps two runs, current and
 * ahead: it swaps them when the run read ahead holds the block, or loads a new one. load reads a
 * run and submits its digest chunks to the pool; read waits for the chunk that holds a block
 * before taking it. finish throws qon::pc_exception once the walk passes the volume's end.
 */
#include "engine/disk_producer.h"

#include "engine/block_sum_manager.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/block_run.h"
#include "volume/map_bitmap.h"
#include "volume/volume.h"
#include "winutil/exceptions.h"

#include <algorithm>

DiskProducer::DiskProducer(Volume& volume, BlockMap& used, BlockChannel& out, qon::Latch& start,
                           std::shared_ptr<winutil::NetLogger> logger, MapBitmap* changed,
                           unsigned workers)
    : RequestStage(std::move(logger), start, out),
      volume(volume),
      used(used),
      changed(changed),
      workers(workers) {
  // Both runs are built once and reused for every read.
  current.blocks = std::make_unique<BlockRun>(volume);
  ahead.blocks = std::make_unique<BlockRun>(volume);
}

DiskProducer::~DiskProducer() = default;

void DiskProducer::onStart() {
  RequestStage::onStart();
  pool = std::make_unique<WorkerPool>(workers);
}

void DiskProducer::onDone() {
  // The pool goes first, so no worker still digests a run when its tickets are cleared.
  pool.reset();
  current.chunks.clear();
  ahead.chunks.clear();
}

BlockPtr DiskProducer::produce() {
  // A stop ends the stage quietly, neither failed nor finished.
  checkShutdown();
  try {
    BlockPtr block = changed ? nextChangedBlock() : nextBlock();
    // Only blocks that are handed on are cleared; skipped duplicates keep their bit.
    if (sentClear) sentClear->clearBit(block->getBlockNumber());
    return block;
  } catch (const qon::pc_exception&) {
    // The end of the walk passes through without being logged.
    throw;
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error while reading blocks from disk: " << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Unknown exception while reading blocks from disk";
  }
  fail("disk producer failed");
}

BlockPtr DiskProducer::nextChangedBlock() {
  for (;;) {
    if (!changedStarted) {
      next = changed->empty() ? MapBitmap::noBlock : changed->firstRange().first;
      changedStarted = true;
    } else {
      changed->nextBlock(next);
    }
    if (next >= volume.getBlockCount()) finish();
    // A changed block that is not in use is skipped, and the loop moves to the next one.
    if (used.bit(next)) return read(next);
  }
}

BlockPtr DiskProducer::nextBlock() {
  const std::uint64_t count = volume.getBlockCount();
  for (;;) {
    while (next < count && !used.bit(next)) ++next;
    if (next >= count) finish();
    BlockPtr block = read(next);
    ++next;
    // `next` has already moved on, so a duplicate is skipped by the next pass.
    if (checksumMode && blockSums->isBlockDuplicate(block)) continue;
    return block;
  }
}

BlockPtr DiskProducer::read(std::uint64_t n) {
  if (!current.blocks->holds(n)) {
    // The run read ahead becomes current without being read again.
    if (ahead.loaded && ahead.blocks->holds(n))
      std::swap(current, ahead);
    else
      load(current, n);
    readAhead();
  }
  // With 4096-byte blocks chunkClusters is 32, so block start+70 is in chunk 2.
  const std::uint64_t chunk = (n - current.start) / chunkClusters;
  if (chunk < current.chunks.size()) pool->wait(current.chunks[chunk]);
  return current.blocks->block(n);
}

void DiskProducer::readAhead() {
  ahead.loaded = false;
  // With changed ranges the next run is found only while they are walked;
  // after a short read the clusters it missed are read one by one first.
  if (changed || current.blocks->deliveredEnd() != current.blocks->end()) return;
  const std::uint64_t count = volume.getBlockCount();
  std::uint64_t n = current.blocks->end();
  while (n < count && !used.bit(n)) ++n;
  if (n < count) load(ahead, n);
}

void DiskProducer::load(Run& run, std::uint64_t n) {
  // The workers are done with the run before it is read again.
  for (const auto& digests : run.chunks) pool->wait(digests);
  run.chunks.clear();
  run.blocks->read(n, runLength(n));
  run.start = n;
  run.loaded = true;
  // At least 1, for blocks larger than chunkBytes.
  chunkClusters = std::max<std::uint64_t>(1, chunkBytes / volume.getBlockSize());
  const std::uint64_t end = run.blocks->deliveredEnd();
  BlockRun& blocks = *run.blocks;
  for (std::uint64_t from = n; from < end; from += chunkClusters) {
    const std::uint64_t to = std::min(end, from + chunkClusters);
    run.chunks.push_back(pool->submit([&blocks, from, to] { blocks.digest(from, to); }));
  }
}

std::uint64_t DiskProducer::runLength(std::uint64_t n) {
  std::uint64_t end = std::min(volume.getBlockCount(), n + current.blocks->maxClusters());
  if (changed) {
    // The run stays inside the changed range that holds n.
    const auto& ranges = changed->ranges();
    // Finds the range starting at or before n: with one range starting at 100 and 50 long, n=120
    // caps the end at 150.
    auto range = ranges.upper_bound(n);
    if (range != ranges.begin()) {
      --range;
      end = std::min(end, range->first + range->second);
    }
  }
  std::uint64_t k = n + 1;
  while (k < end && used.bit(k)) ++k;
  return k - n;
}

void DiskProducer::finish() {
  // Recorded before the throw, so isFinished tells a completed walk from a stop or failure.
  finished = true;
  throw qon::pc_exception("finished reading blocks");
}
