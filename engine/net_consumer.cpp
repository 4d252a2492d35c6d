/*
 * Packs blocks into batches, has a worker pool build each batch's plain body and MD5, and sends
 * built batches in submission order. consume fills the current batch and hands it to the pool at
 * batchLimit blocks. sendBuilt takes finished batches off the head of the queue, and sent batches
 * go back to a spare list for reuse. The stage timeout is set to zero while batches are queued, so
 * they drain when input stalls, and otherwise to the keep-alive interval. A send failure is logged
 * and sets failedFlag, which onDone turns into an abort.
 */
#include "engine/net_consumer.h"

#include "engine/md5_digest.h"
#include "net/byte_order.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/message.h"
#include "net/server_socket.h"
#include "volume/block.h"
#include "winutil/exceptions.h"

#include <algorithm>

namespace {

// Bytes of the code that precedes the MD5 at the end of each body.
constexpr std::size_t digestCodeLength = 4;

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// Block number, compressed flag, digest of the raw block, data length.
void appendHeader(const Block& block, std::string& out) {
  // The header is 8 + 1 + digest length + 4 bytes. With a 16-byte digest that is headerLength's
  // 29, and the producer reads the data length back at offset 25.
  Net::appendBigEndian(out, block.getBlockNumber(), 8);
  out.push_back(block.isCompressed() ? 1 : 0);
  const Block::View digest = block.getDigest();
  out.append(reinterpret_cast<const char*>(digest.data), digest.length);
  Net::appendBigEndian(out, block.getData().length, 4);
}

}  // namespace

// A worker count of zero is taken as one. The keep-alive deadline is armed at once, so a
// keep-alive goes out if no block arrives in time.
NetConsumer::NetConsumer(Net::ServerSocket& socket, EncryptedMessage& message, BlockChannel& in,
                         qon::Latch& start, std::shared_ptr<winutil::NetLogger> logger,
                         std::chrono::milliseconds keepAlive, unsigned workers)
    : RequestStage(std::move(logger), start, in),
      socket(socket),
      message(message),
      data(socket),
      keepAlive(keepAlive),
      workers(std::max(1u, workers)),
      filling(std::make_unique<Batch>()) {
  filling->blocks.reserve(batchLimit);
  restartDeadline();
}

NetConsumer::~NetConsumer() = default;

void NetConsumer::onStart() {
  attachLogger();
  startTime = std::chrono::system_clock::now();
  // The pool exists from here until onDone resets it; submitBatch and sendBuilt both use it.
  pool = std::make_unique<WorkerPool>(workers);
}

void NetConsumer::consume(BlockPtr block) {
  // Adds the block, hands a full batch to the pool and sends whatever built batches may go out
  // now. Any exception ends the stage through fail.
  const bool sent = sendSafely([&] {
    checkShutdown();
    filling->blocks.push_back(std::move(block));
    if (filling->blocks.size() >= batchLimit) submitBatch();
    sendBuilt(false);
  });
  if (!sent) fail("net consumer failed");
}

// Fires after keepAlive with no input, or at once when sendBuilt set a zero timeout because
// batches were still queued.
void NetConsumer::onTimeout() {
  if (!queue.empty()) {
    // The input ran dry: what is being built goes out now.
    if (!sendSafely([this] { sendBuilt(true); })) setAborted(true);
    return;
  }
  // A keep-alive goes out only when nothing is waiting to be sent.
  socket << Net::PROT_KEEP_ALIVE;
  restartDeadline();
}

void NetConsumer::onDone() {
  // After a failure nothing more is sent. Otherwise the partial batch is submitted and every
  // queued batch is sent, waiting for builds still running.
  if (!failedFlag)
    sendSafely([this] {
      if (!filling->blocks.empty()) submitBatch();
      sendBuilt(true);
    });
  // The pool goes before the queue, so no worker still builds a batch that the queue frees.
  pool.reset();
  queue.clear();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - startTime);
  log(winutil::INFO) << "Blocks sent: " << blocksSent;
  // Whole seconds by integer division: 2500 ms prints 2.
  log(winutil::INFO) << "Sent " << blocksSent << " in " << elapsed.count() / 1000 << " seconds.";
  if (failedFlag) setAborted(true);
}

bool NetConsumer::sendSafely(const std::function<void()>& send) {
  try {
    send();
    return true;
  } catch (const std::exception& e) {
    log(winutil::ERROR) << "Error while sending blocks to network: " << e.what();
  } catch (...) {
    log(winutil::ERROR) << "Unknown exception in net consumer";
  }
  failedFlag = true;
  return false;
}

void NetConsumer::build(Batch& batch) {
  std::string& body = batch.body;
  // The exact final size. For example, blocks of 100 and 50 bytes give 4 + digest length + 2 × 29
  // + 150.
  std::size_t size = digestCodeLength + Block::digestLength;
  for (const BlockPtr& block : batch.blocks) size += headerLength + block->getData().length;
  body.clear();
  body.reserve(size);
  Md5Digest digest;
  for (const BlockPtr& block : batch.blocks) {
    const std::size_t start = body.size();
    appendHeader(*block, body);
    const Block::View bytes = block->getData();
    body.append(reinterpret_cast<const char*>(bytes.data), bytes.length);
    // Digested while the block is at hand in the cache.
    digest.add(body.data() + start, body.size() - start);
  }
  const Md5Digest::Bytes sum = digest.final();
  Net::appendBigEndian(body, Net::PROT_BLOCK_DATA_DIGEST, digestCodeLength);
  body.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  // The blocks are in the body now: their memory goes back at once.
  batch.blocks.clear();
}

void NetConsumer::submitBatch() {
  // The count is kept apart because build clears blocks while sendBatch still needs it. It is at
  // most batchLimit, so it fits 16 bits.
  filling->count = static_cast<std::uint16_t>(filling->blocks.size());
  Batch& batch = *filling;
  // The task holds a reference to the Batch object. Moving the unique_ptr into the queue leaves
  // that object in place, so the reference stays valid.
  WorkerPool::Ticket built = pool->submit([&batch] { build(batch); });
  queue.push_back(Pending{std::move(built), std::move(filling)});
  // A reused batch keeps the capacity of its blocks and body from earlier use.
  if (spare.empty()) {
    filling = std::make_unique<Batch>();
    filling->blocks.reserve(batchLimit);
  } else {
    filling = std::move(spare.back());
    spare.pop_back();
  }
}

void NetConsumer::sendBuilt(bool all) {
  bool sent = false;
  while (!queue.empty()) {
    Pending& head = queue.front();
    // Unless all is set, the loop stops at an unbuilt head only while fewer than workers batches
    // are queued. With 4 workers, three building batches let consume return, but a fourth makes it
    // wait for the head.
    if (!all && queue.size() < workers && !pool->done(head.built)) break;
    pool->wait(head.built);
    sendBatch(*head.batch);
    spare.push_back(std::move(head.batch));
    queue.pop_front();
    sent = true;
  }
  // A batch still queued goes out as soon as the input is empty.
  if (!queue.empty())
    setTimeout(0);
  else if (sent)
    restartDeadline();
}

void NetConsumer::sendBatch(const Batch& batch) {
  // The batch header goes encrypted as the code and the 16-bit count. The body follows in plain as
  // one PROT_BLOCK_DATA record.
  message.clear();
  message << Net::PROT_BLOCK_BATCH << batch.count;
  message.send();
  data << Net::PROT_BLOCK_DATA;
  data.write(batch.body.data(), static_cast<std::int64_t>(batch.body.size()));
  // Counted from count, since build has already cleared blocks.
  blocksSent += batch.count;
}
