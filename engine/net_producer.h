// The reader of a restore: takes the server's block batches off the
// connection and hands their blocks on one by one, until PROT_RESTORE_END.
#pragma once

#include "engine/pipeline.h"
#include "engine/request_thread.h"
#include "qon/producer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class EncryptedMessage;

namespace Net {
class ServerSocket;
}

class NetProducer : public RequestStage<qon::Producer<BlockPtr>> {
 public:
  // Block number, compressed flag, raw digest, data length.
  static constexpr std::size_t headerLength = 29;
  // The most one batch may hold in block data, judged by its count.
  static constexpr std::uint64_t maxBatchBytes = 256u << 20;

  NetProducer(Net::ServerSocket& socket, EncryptedMessage& message, std::uint32_t blockSize,
              std::uint32_t encryptionType, BlockChannel& out, std::uint32_t maxBlocksPerBatch,
              qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger);

  BlockPtr produce() override;
  // Reads one batch into `batch`.
  void receiveBlockPipeline();

  // Set when the server ended the stream.
  bool isFinished() const { return finished; }

 private:
  BlockPtr nextBlock();
  [[noreturn]] void fail() { RequestStage::fail("netproducer failed"); }

  Net::ServerSocket& socket;
  EncryptedMessage& message;
  std::uint32_t blockSize;
  std::uint32_t encryptionType;
  std::vector<BlockPtr> batch;
  std::size_t nextInBatch = 0;
  std::uint32_t maxBlocksPerBatch;
  bool finished = false;
};
