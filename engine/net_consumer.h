// The sender of a backup: sends the blocks in batches of up to 256, each an
// encrypted batch header followed by the plain headers and data and an MD5
// digest over them, and a keep-alive whenever its input stays empty. A few
// workers, the stage's own thread among them, build the plain part of full
// batches, each in one buffer with its digest; the stage thread sends the
// batches in order as they are done, and when its input runs dry it sends
// every batch still being built before it waits for more blocks.
#pragma once

#include "engine/block_transform_stage.h"
#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "engine/worker_pool.h"
#include "net/message.h"
#include "qon/consumer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EncryptedMessage;

namespace Net {
class ServerSocket;
}

class NetConsumer : public RequestStage<qon::Consumer<BlockPtr>> {
 public:
  static constexpr std::size_t batchLimit = 256;
  static constexpr std::chrono::milliseconds keepAliveInterval{10000};
  // Block number, compressed flag, raw digest, data length.
  static constexpr std::size_t headerLength = 29;

  // A keep-alive goes out whenever the input stays empty `keepAlive` after
  // the last batch or keep-alive. At most `workers` batches are being built
  // or waiting to be sent.
  NetConsumer(Net::ServerSocket& socket, EncryptedMessage& message, BlockChannel& in,
              qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
              std::chrono::milliseconds keepAlive = keepAliveInterval,
              unsigned workers = BlockTransformStage::defaultWorkers());
  ~NetConsumer() override;

  void consume(BlockPtr block) override;
  void onStart() override;
  void onDone() override;
  void onTimeout() override;

  std::uint64_t getBlocksSent() const { return blocksSent; }

 private:
  struct Batch {
    std::vector<BlockPtr> blocks;
    std::uint16_t count = 0;
    // Headers and data, the digest code and the digest.
    std::string body;
  };
  struct Pending {
    WorkerPool::Ticket built;
    std::unique_ptr<Batch> batch;
  };

  static void build(Batch& batch);
  // Hands the batch being filled to the workers.
  void submitBatch();
  // Sends the built batches at the head of the queue: every queued batch
  // when `all`, else those done and as many as keep the queue below its
  // bound.
  void sendBuilt(bool all);
  void sendBatch(const Batch& batch);
  // Runs `send`; a failure logs the stage's ERROR line, sets the failed flag
  // and returns false.
  bool sendSafely(const std::function<void()>& send);
  void restartDeadline() { setTimeout(static_cast<int>(keepAlive.count())); }

  Net::ServerSocket& socket;
  EncryptedMessage& message;
  Net::LongMessage data;
  std::uint64_t blocksSent = 0;
  std::chrono::system_clock::time_point startTime;
  std::chrono::milliseconds keepAlive;
  const unsigned workers;
  std::unique_ptr<Batch> filling;
  std::deque<Pending> queue;
  std::vector<std::unique_ptr<Batch>> spare;
  // Last: its workers end before the batches they build go.
  std::unique_ptr<WorkerPool> pool;
};
