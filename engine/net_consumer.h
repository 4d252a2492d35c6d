// The sender of a backup: sends the blocks in batches of up to 256, each an
// encrypted batch header followed by the plain headers and data and an MD5
// digest over them, and a keep-alive whenever its input stays empty. The
// plain part of a batch reaches the socket in a few large sends.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "net/message.h"
#include "qon/consumer.h"

#include <chrono>
#include <cstdint>
#include <memory>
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
  // the last batch or keep-alive.
  NetConsumer(Net::ServerSocket& socket, EncryptedMessage& message, BlockChannel& in,
              qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
              std::chrono::milliseconds keepAlive = keepAliveInterval);

  void consume(BlockPtr block) override;
  void onStart() override;
  void onDone() override;
  void onTimeout() override;

  std::uint64_t getBlocksSent() const { return blocksSent; }

 private:
  void sendBatch();
  void restartDeadline() { setTimeout(static_cast<int>(keepAlive.count())); }

  std::vector<BlockPtr> batch;
  Net::ServerSocket& socket;
  EncryptedMessage& message;
  Net::BufferedMessage data;
  std::uint64_t blocksSent = 0;
  std::chrono::system_clock::time_point startTime;
  std::chrono::milliseconds keepAlive;
};
