// Clusters of a volume read ahead in runs, for a reader that asks for its
// blocks in ascending order: one read fetches a run of wanted clusters and
// the blocks are cut from it. Clusters that the run's read did not deliver
// (it failed, or came back short) are read one by one, so that each block
// keeps its own retries, warnings and errors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class Block;
class Volume;

class BlockRun {
 public:
  // The most bytes one read fetches.
  static constexpr std::uint64_t maxBytes = 1 << 20;

  explicit BlockRun(Volume& volume) : volume(volume) {}

  // The most clusters one run holds (at least 1).
  std::uint64_t maxClusters();
  bool holds(std::uint64_t n) const { return n >= first && n - first < count; }
  // One past the last cluster of the run.
  std::uint64_t end() const { return first + count; }
  // Reads clusters from .. from + clusters - 1; clusters at most
  // maxClusters().
  void read(std::uint64_t from, std::uint64_t clusters);
  // One past the last cluster the run's read delivered.
  std::uint64_t deliveredEnd() const { return first + delivered; }
  // Cuts the delivered blocks from .. to - 1 from the run and computes their
  // digests, ahead of block(). Calls for ranges that do not overlap may run
  // on several threads at once, and alongside block() for blocks already
  // digested, but not alongside read().
  void digest(std::uint64_t from, std::uint64_t to);
  // The block of cluster n, which the run holds.
  std::shared_ptr<Block> block(std::uint64_t n);

 private:
  Volume& volume;
  std::vector<std::uint8_t> buffer;
  // The delivered ones, in order, once digested and until handed on.
  std::vector<std::shared_ptr<Block>> blocks;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t delivered = 0;  // clusters of the run in `buffer`
};
