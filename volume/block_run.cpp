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
  blockSize = volume.getBlockSize();
  blocks.assign(static_cast<std::size_t>(delivered), nullptr);
  count = clusters;
}

void BlockRun::cut(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t n = from; n < std::min(to, deliveredEnd()); ++n)
    blocks[n - first] = volume.makeBlock(n, buffer.data() + (n - first) * blockSize);
}

std::shared_ptr<Block> BlockRun::block(std::uint64_t n) {
  if (n - first >= delivered) return volume.getBlock(n);
  std::shared_ptr<Block>& cutBlock = blocks[n - first];
  if (!cutBlock) cut(n, n + 1);
  return std::move(cutBlock);
}
