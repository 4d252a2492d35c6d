#include "volume/block_run.h"

#include <algorithm>

#include "volume/block.h"
#include "volume/volume.h"

std::uint64_t BlockRun::maxClusters() {
  return std::max<std::uint64_t>(1, maxBytes / std::max<std::uint32_t>(1, volume.getBlockSize()));
}

void BlockRun::read(std::uint64_t from, std::uint64_t clusters) {
  first = from;
  count = 0;
  delivered = volume.readClusters(from, clusters, buffer);
  count = clusters;
}

std::shared_ptr<Block> BlockRun::block(std::uint64_t n) {
  if (n - first >= delivered) return volume.getBlock(n);
  return volume.makeBlock(n, buffer.data() + (n - first) * volume.getBlockSize());
}
