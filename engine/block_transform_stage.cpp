/*
 * Runs a block transform on several threads while keeping the blocks in order. The stage thread's
 * round and each helper's loop call work. work admits the next block into the shared BlockOrder,
 * applies its own coder and files the block back. The order passes blocks on to handOn in their
 * turn, and handOn forwards each one or fails the stage. firstFailure is shared by all workers, so
 * blocks numbered after a failed one are not transformed.
 */
#include "engine/block_transform_stage.h"

#include "volume/block.h"
#include "winutil/logger.h"

#include <algorithm>
#include <limits>

namespace {

// Zero means no choice was made; defaultWorkers then derives one.
std::atomic<unsigned> chosenWorkers{0};

}  // namespace

unsigned BlockTransformStage::defaultWorkers() {
  const unsigned chosen = chosenWorkers.load();
  if (chosen != 0) return chosen;
  // For example, 8 processors give 4; an unknown count (0) gives 1.
  return std::min(4u, std::max(1u, boost::thread::hardware_concurrency()));
}

void BlockTransformStage::setDefaultWorkers(unsigned workers) { chosenWorkers = workers; }

BlockTransformStage::BlockTransformStage(FailureTexts texts, CoderFactory makeCoder,
                                         unsigned workers, BlockChannel& in, BlockChannel& out,
                                         qon::Latch& start,
                                         std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in, out),
      texts(texts),
      makeCoder(std::move(makeCoder)),
      workers(std::max(1u, workers)),
      input(in),
      output(out),
      order(2 * static_cast<std::size_t>(this->workers)),
      firstFailure(std::numeric_limits<std::uint64_t>::max()) {
  coders.push_back(this->makeCoder());
}

BlockTransformStage::~BlockTransformStage() = default;

BlockPtr BlockTransformStage::consumeProduce(BlockPtr block) {
  try {
    // Only the first coder is used here; failWith never returns, so a failed block is not
    // returned.
    coders.front()->apply(*block);
  } catch (...) {
    failWith(std::current_exception());
  }
  return block;
}

void BlockTransformStage::setAborted(bool b) {
  if (b) order.stop();
  RequestStage::setAborted(b);
}

void BlockTransformStage::onStart() {
  RequestStage::onStart();
  // A coder that cannot be had leaves the work to fewer workers, and so does
  // a helper thread: its loop is never started.
  try {
    while (coders.size() < workers) coders.push_back(makeCoder());
  } catch (...) {
  }
  helpers = std::make_unique<WorkerPool>(static_cast<unsigned>(coders.size()));
  // Coder 0 belongs to the stage thread's round, so one helper is submitted for each other coder.
  for (std::size_t i = 1; i < coders.size(); ++i) {
    BlockCoder& coder = *coders[i];
    // The coder is taken by reference; `coders` is not changed after this, and the helpers end
    // before it goes.
    helpers->submit([this, &coder] { helperBody(coder); });
  }
}

void BlockTransformStage::onDone() { helpers.reset(); }

void BlockTransformStage::round() { work(*coders.front()); }

void BlockTransformStage::work(BlockCoder& coder) {
  BlockPtr block;
  const std::uint64_t number = order.admit(input, block);
  std::exception_ptr error;
  // Blocks at or after a known failure skip the transform; they never leave the stage anyway.
  if (number < firstFailure.load()) {
    try {
      coder.apply(*block);
    } catch (...) {
      error = std::current_exception();
      std::uint64_t lowest = firstFailure.load();
      // Lowers firstFailure unless a lower number is already there: failures 7 then 5 leave 5, and
      // a later 9 leaves 5.
      while (number < lowest && !firstFailure.compare_exchange_weak(lowest, number)) {
      }
    }
  }
  // Every admitted block is filed, skipped or failed, so the order can go on to the blocks behind
  // it.
  order.file(number, std::move(block), std::move(error),
             [this](BlockPtr b, std::exception_ptr e) { handOn(std::move(b), std::move(e)); });
}

void BlockTransformStage::handOn(BlockPtr block, std::exception_ptr error) {
  // failWith throws, so a failed block never reaches the output.
  if (error) failWith(error);
  output.put(block);
}

void BlockTransformStage::failWith(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    winutil::Logger::instance()->log(winutil::ERROR) << texts.error << e.what();
  } catch (...) {
    winutil::Logger::instance()->log(winutil::ERROR) << texts.unknown;
  }
  fail(texts.abort);
}

void BlockTransformStage::helperBody(BlockCoder& coder) {
  // The helper thread logs through the request's logger.
  attachLogger();
  try {
    while (!failed()) work(coder);
  } catch (const qon::pc_exception&) {
    // The input is drained; the blocks still in the stage leave with their
    // workers.
  } catch (...) {
    // The stage thread ends on the aborted channels and aborts in turn.
    order.stop();
    // Aborting both channels ends the stage thread, which then aborts the stage.
    input.abort(true);
    output.abort(true);
  }
}
