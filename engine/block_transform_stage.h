// The base of the stages that transform each block on its own (compress,
// encipher, decipher, inflate). Blocks do not depend on each other, so the
// stage runs a few workers: its own thread and helper threads it starts,
// each with a coder of its own. Blocks leave in the order they came in, and
// at most two per worker are inside the stage. A block whose transform
// fails ends the stage when its turn to leave comes: the stage logs its
// ERROR line once, sets failed and aborts its channels. The helpers end
// with the stage thread, which joins them before it closes its channels.
#pragma once

#include "engine/block_order.h"
#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "engine/worker_pool.h"
#include "qon/consumer_producer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One worker's means of transforming blocks in place.
class BlockCoder {
 public:
  virtual ~BlockCoder() = default;
  virtual void apply(Block& block) = 0;
};

class BlockTransformStage : public RequestStage<qon::ConsumerProducer<BlockPtr>> {
 public:
  // The stage's ERROR line is `error` followed by the text of a
  // std::exception, or `unknown`; `abort` ends the stage.
  struct FailureTexts {
    const char* error;
    const char* unknown;
    const char* abort;
  };
  using CoderFactory = std::function<std::unique_ptr<BlockCoder>()>;

  ~BlockTransformStage() override;

  // One block through the first coder, as one round of the stage does it.
  BlockPtr consumeProduce(BlockPtr block) override;

  void setAborted(bool b) override;

  // The workers a stage gets unless it is told otherwise: the processor
  // count, at most 4. setDefaultWorkers(0) goes back to that.
  static unsigned defaultWorkers();
  static void setDefaultWorkers(unsigned workers);

 protected:
  // Builds the first coder at once, so that its errors reach the builder;
  // the helpers' coders are built when the stage starts.
  BlockTransformStage(FailureTexts texts, CoderFactory makeCoder, unsigned workers,
                      BlockChannel& in, BlockChannel& out, qon::Latch& start,
                      std::shared_ptr<winutil::NetLogger> logger);

  void onStart() override;
  void onDone() override;
  void round() override;

 private:
  // One block from the input through `coder` into the order.
  void work(BlockCoder& coder);
  void handOn(BlockPtr block, std::exception_ptr error);
  [[noreturn]] void failWith(std::exception_ptr error);
  void helperBody(BlockCoder& coder);

  const FailureTexts texts;
  const CoderFactory makeCoder;
  const unsigned workers;
  BlockChannel& input;
  BlockChannel& output;
  BlockOrder order;
  std::vector<std::unique_ptr<BlockCoder>> coders;
  // The lowest block number whose transform failed: blocks behind it never
  // leave, so they are not transformed.
  std::atomic<std::uint64_t> firstFailure;
  // Last: its helpers end before the coders and the order they use go.
  std::unique_ptr<WorkerPool> helpers;
};
