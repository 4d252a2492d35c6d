/*
 * Receives block batches from the server and hands out one block per produce call. Each batch
 * starts with an encrypted PROT_BLOCK_BATCH holding a 16-bit count. In plain follow
 * PROT_BLOCK_DATA, each block's 29-byte header and data, then PROT_BLOCK_DATA_DIGEST with an MD5
 * over all of them. The MD5 is checked before any block of that batch is handed out. Counts and
 * lengths are bounded before memory is allocated. PROT_RESTORE_END ends the stream by throwing
 * qon::pc_exception; any other failure is logged and fails the stage.
 */
#include "engine/net_producer.h"

#include "engine/md5_digest.h"
#include "net/byte_order.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "volume/block.h"
#include "winutil/exceptions.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace {

winutil::LogStream logError() { return winutil::Logger::instance()->log(winutil::ERROR); }

[[noreturn]] void streamError(const std::string& text) {
  throw winutil::AgentException("Block stream error: " + text, WINUTIL_LOCATION);
}

}  // namespace

NetProducer::NetProducer(Net::ServerSocket& socket, EncryptedMessage& message,
                         std::uint32_t blockSize, std::uint32_t encryptionType, BlockChannel& out,
                         std::uint32_t maxBlocksPerBatch, qon::Latch& start,
                         std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, out),
      socket(socket),
      message(message),
      blockSize(blockSize),
      encryptionType(encryptionType),
      maxBlocksPerBatch(maxBlocksPerBatch) {
  // A batch announces its count in 16 bits.
  batch.reserve(std::min<std::uint32_t>(maxBlocksPerBatch, std::numeric_limits<std::uint16_t>::max()));
}

BlockPtr NetProducer::produce() {
  try {
    checkShutdown();
    return nextBlock();
  } catch (const qon::pc_exception&) {
    throw;
  } catch (const std::exception& e) {
    logError() << "Error while reading blocks from network: " << e.what();
  } catch (...) {
    logError() << "Unknown exception in net producer";
  }
  fail();
}

BlockPtr NetProducer::nextBlock() {
  // Blocks of the current batch are served before anything more is read.
  if (nextInBatch < batch.size()) return batch[nextInBatch++];
  socket.expectCode(Net::PROT_ENCRYPTED_MESSAGE);
  message.receive();
  std::uint32_t code = 0;
  message >> code;
  if (code == Net::PROT_BLOCK_BATCH) {
    receiveBlockPipeline();
    // The first block of the batch just received.
    return batch[nextInBatch++];
  }
  if (code == Net::PROT_RESTORE_END) {
    std::uint32_t unused = 0;
    // The 32-bit field after the end code is read and dropped.
    message >> unused;
    // Set before the throw, so isFinished tells a normal end from a failure.
    finished = true;
    throw qon::pc_exception("producer reading from network is finished");
  }
  throw winutil::AgentException("Unexpected code (0x" + Net::hex(code) + ") during restore",
                                WINUTIL_LOCATION);
}

void NetProducer::receiveBlockPipeline() {
  std::uint16_t count = 0;
  message >> count;
  // count is 16 bits wide, so any maxBlocksPerBatch above 65535 admits every nonzero count.
  if (count == 0 || count > maxBlocksPerBatch)
    streamError("(" + std::to_string(count) + ") invalid number of blocks in stream");
  // Raw and compressed data fit the block; enciphering adds at most one
  // cipher block.
  const std::uint64_t longest =
      static_cast<std::uint64_t>(blockSize) + (encryptionType != 0 ? Block::cipherBlockLength : 0);
  // Computed in 64 bits. For example, 1 MiB blocks without encryption: 256 blocks make exactly 256
  // MiB and pass, while 257 are refused.
  if (count * longest > maxBatchBytes)
    streamError("(" + std::to_string(count) + ") blocks of up to " + std::to_string(longest) +
                " bytes exceed the batch limit of " + std::to_string(maxBatchBytes) + " bytes");

  Md5Digest digest;
  // The previous batch's blocks are dropped here.
  batch.clear();
  nextInBatch = 0;
  socket.expectCode(Net::PROT_BLOCK_DATA);
  Net::TcpSocket& stream = socket.getSocket();
  for (std::uint16_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, headerLength> header{};
    stream.receive(header.data(), header.size());
    // Header layout: block number at bytes 0–7, compressed flag at 8, data length big-endian at
    // 25–28.
    const std::uint64_t number = Net::readBigEndian(header.data(), 8);
    const bool compressed = header[8] != 0;
    const auto length = static_cast<std::uint32_t>(Net::readBigEndian(header.data() + 25, 4));
    // Refused before the data buffer is allocated.
    if (length > longest)
      streamError("block #" + std::to_string(number) + " carries " + std::to_string(length) +
                  " bytes, more than a block of " + std::to_string(blockSize) + " bytes can");
    std::vector<std::uint8_t> data(length);
    if (length > 0) stream.receive(data.data(), length);
    // Same order as the sender's body: each header, then its data.
    digest.add(header.data(), header.size());
    digest.add(data.data(), data.size());
    batch.push_back(std::make_shared<Block>(blockSize, number, std::move(data), compressed,
                                            encryptionType != 0));
  }

  socket.expectCode(Net::PROT_BLOCK_DATA_DIGEST);
  std::array<std::uint8_t, Block::digestLength> sent{};
  stream.receive(sent.data(), sent.size());
  const Md5Digest::Bytes computed = digest.final();
  // On a mismatch no block of this batch is handed out, because the throw comes before nextBlock
  // returns one.
  if (!std::equal(sent.begin(), sent.end(), computed.begin()))
    streamError("batch digest does not match the batch's blocks");
  nextInBatch = 0;
}
