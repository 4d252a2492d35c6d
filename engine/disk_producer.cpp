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
      run(std::make_unique<BlockRun>(volume)),
      workers(workers) {}

DiskProducer::~DiskProducer() = default;

void DiskProducer::onStart() {
  RequestStage::onStart();
  pool = std::make_unique<WorkerPool>(workers);
}

void DiskProducer::onDone() {
  pool.reset();
  chunks.clear();
}

BlockPtr DiskProducer::produce() {
  // A stop ends the stage quietly, neither failed nor finished.
  checkShutdown();
  try {
    BlockPtr block = changed ? nextChangedBlock() : nextBlock();
    if (sentClear) sentClear->clearBit(block->getBlockNumber());
    return block;
  } catch (const qon::pc_exception&) {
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
    if (checksumMode && blockSums->isBlockDuplicate(block)) continue;
    return block;
  }
}

BlockPtr DiskProducer::read(std::uint64_t n) {
  if (!run->holds(n)) startRun(n);
  const std::uint64_t chunk = (n - runStart) / chunkClusters;
  if (chunk < chunks.size()) pool->wait(chunks[chunk]);
  return run->block(n);
}

void DiskProducer::startRun(std::uint64_t n) {
  // The workers are done with the run before it is read again.
  for (const auto& digests : chunks) pool->wait(digests);
  chunks.clear();
  run->read(n, runLength(n));
  runStart = n;
  chunkClusters = std::max<std::uint64_t>(1, chunkBytes / volume.getBlockSize());
  const std::uint64_t end = run->deliveredEnd();
  BlockRun& blocks = *run;
  for (std::uint64_t from = n; from < end; from += chunkClusters) {
    const std::uint64_t to = std::min(end, from + chunkClusters);
    chunks.push_back(pool->submit([&blocks, from, to] { blocks.digest(from, to); }));
  }
}

std::uint64_t DiskProducer::runLength(std::uint64_t n) {
  std::uint64_t end = std::min(volume.getBlockCount(), n + run->maxClusters());
  if (changed) {
    // The run stays inside the changed range that holds n.
    const auto& ranges = changed->ranges();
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
  finished = true;
  throw qon::pc_exception("finished reading blocks");
}
