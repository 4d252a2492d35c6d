/*
 * Implements the read-ahead run: one Volume read fills the buffer, blocks are cut from it and
 * digested on demand or in advance, and clusters past what was delivered fall back to
 * Volume::getBlock.
 */
#include "volume/block_run.h"

#include <algorithm>

#include "volume/block.h"
#include "volume/volume.h"

std::uint64_t BlockRun::maxClusters() {
  return std::max<std::uint64_t>(1, maxBytes / std::max<std::uint32_t>(1, volume.getBlockSize()));
}

void BlockRun::read(std::uint64_t from, std::uint64_t clusters) {
  first = from;
  // count stays 0 until the read returns, so a throwing read leaves the run holding no cluster.
  count = 0;
  delivered = volume.readClusters(from, clusters, buffer);
  blocks.assign(static_cast<std::size_t>(delivered), nullptr);
  count = clusters;
}

void BlockRun::digest(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t blockSize = volume.getBlockSize();
  for (std::uint64_t i = from - first; i < std::min(to, deliveredEnd()) - first; ++i) {
    blocks[i] = volume.makeBlock(first + i, buffer.data() + i * blockSize);
    blocks[i]->computeDigest();
  }
}

std::shared_ptr<Block> BlockRun::block(std::uint64_t n) {
  if (n - first >= delivered) return volume.getBlock(n);
  if (!blocks[n - first]) digest(n, n + 1);
  // Handed on whole: the block leaves the run.
  return std::move(blocks[n - first]);
}
