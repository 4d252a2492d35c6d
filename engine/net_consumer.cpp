#include "engine/net_consumer.h"

#include "engine/md5_digest.h"
#include "net/byte_order.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/message.h"
#include "net/server_socket.h"
#include "volume/block.h"
#include "winutil/exceptions.h"

#include <string>

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// Block number, compressed flag, digest of the raw block, data length.
void header(const Block& block, std::string& out) {
  out.clear();
  Net::appendBigEndian(out, block.getBlockNumber(), 8);
  out.push_back(block.isCompressed() ? 1 : 0);
  const Block::View digest = block.getDigest();
  out.append(reinterpret_cast<const char*>(digest.data), digest.length);
  Net::appendBigEndian(out, block.getData().length, 4);
}

}  // namespace

NetConsumer::NetConsumer(Net::ServerSocket& socket, EncryptedMessage& message, BlockChannel& in,
                         qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
                         std::chrono::milliseconds keepAlive)
    : RequestStage(std::move(logger), start, in),
      socket(socket),
      message(message),
      data(socket),
      keepAlive(keepAlive) {
  batch.reserve(batchLimit);
  restartDeadline();
}

void NetConsumer::onStart() {
  attachLogger();
  startTime = std::chrono::system_clock::now();
}

void NetConsumer::consume(BlockPtr block) {
  try {
    checkShutdown();
    batch.push_back(std::move(block));
    if (batch.size() >= batchLimit) sendBatch();
    return;
  } catch (const std::exception& e) {
    log(winutil::ERROR) << "Error while sending blocks to network: " << e.what();
  } catch (...) {
    log(winutil::ERROR) << "Unknown exception in net consumer";
  }
  fail("net consumer failed");
}

void NetConsumer::onTimeout() {
  socket << Net::PROT_KEEP_ALIVE;
  restartDeadline();
}

void NetConsumer::onDone() {
  if (!failedFlag && !batch.empty()) {
    try {
      sendBatch();
    } catch (const std::exception& e) {
      log(winutil::ERROR) << "Error while sending blocks to network: " << e.what();
      failedFlag = true;
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - startTime);
  log(winutil::INFO) << "Blocks sent: " << blocksSent;
  log(winutil::INFO) << "Sent " << blocksSent << " in " << elapsed.count() / 1000 << " seconds.";
  if (failedFlag) setAborted(true);
}

void NetConsumer::sendBatch() {
  const auto count = static_cast<std::uint16_t>(batch.size());
  message.clear();
  message << Net::PROT_BLOCK_BATCH << count;
  message.send();

  data << Net::PROT_BLOCK_DATA;
  Md5Digest digest;
  std::string head;
  for (const BlockPtr& block : batch) {
    header(*block, head);
    const Block::View body = block->getData();
    data.write(head.data(), static_cast<std::int64_t>(head.size()));
    data.write(body.data, static_cast<std::int64_t>(body.length));
    digest.add(head.data(), head.size());
    digest.add(body.data, body.length);
  }
  const auto sum = digest.final();
  data << Net::PROT_BLOCK_DATA_DIGEST;
  data.write(sum.data(), static_cast<std::int64_t>(sum.size()));
  data.flush();

  blocksSent += count;
  batch.clear();
  restartDeadline();
}
