// Hands the blocks that several workers transform on in the order they were
// taken. Blocks are numbered as they are taken from the input; a worker files
// its block's outcome, and whoever files the block that is next in order
// hands it on, with every block behind it that is ready. At most `window`
// blocks are between their take and their hand-on at any time.
#pragma once

#include "engine/pipeline.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

class BlockOrder {
 public:
  // Hands on one block; `error` is what its transform raised, if anything.
  using HandOn = std::function<void(BlockPtr block, std::exception_ptr error)>;

  explicit BlockOrder(std::size_t window);

  // Takes the next block from `in` and returns its number; waits while the
  // window is full. Raises qon::abort_exception once stopped; the channel's
  // exceptions pass through.
  std::uint64_t admit(BlockChannel& in, BlockPtr& block);

  // Files the outcome of block `number`. When no other worker is handing
  // blocks on, this one hands on every filed block that is next in order.
  // An exception from `handOn` stops the order and passes through.
  void file(std::uint64_t number, BlockPtr block, std::exception_ptr error, const HandOn& handOn);

  // Ends the work: no further block is admitted or handed on.
  void stop();

 private:
  struct Slot {
    BlockPtr block;
    std::exception_ptr error;
    bool filed = false;
  };

  std::mutex intake;  // one taker at a time, so numbers follow the input order
  std::mutex mutex;
  std::condition_variable room;
  std::vector<Slot> slots;  // block n in slot n % size
  std::uint64_t admitted = 0;
  std::uint64_t handedOn = 0;
  bool handing = false;
  bool stopped = false;
};
