/*
 * Handles one restore request. execute reads and checks the request, finds the partition for the
 * device, opens it, tells the server it is ready and then runs the block pipeline into it. The
 * pipeline reads blocks from the socket, decrypts them when the encryption type is 1, inflates
 * them and writes them to disk. The restore is reported complete only if the reader finished and
 * no started stage failed.
 */
#include "engine/restore_request.h"

#include "engine/decryption_cp.h"
#include "engine/disk_consumer.h"
#include "engine/inflate_cp.h"
#include "engine/message_byte.h"
#include "engine/net_producer.h"
#include "engine/pipeline.h"
#include "engine/restore_partition.h"
#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "winutil/disk.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

}  // namespace

RestoreRequest::RestoreRequest(EncryptedMessage& message)
    : ConnectionRequest(message) {}

RestoreRequest::~RestoreRequest() = default;

void RestoreRequest::receiveRequest() {
  // Fields the restore does not use are still read so that the later fields line up in the stream.
  std::uint32_t unused32 = 0;
  std::uint64_t unused64 = 0;
  std::string unusedText;
  message >> unused32 >> unused32 >> unused32 >> deviceId >> unusedText >> unusedText >> blockSize >>
      unused64 >> unused32 >> maxBlocksPerBatch >> encryptionType;
  readByte(message);
  readByte(message);
  // A nonzero byte means a key message follows in the request; that key is then used in place of
  // the socket's backup key.
  hasKey = readByte(message);
  if (hasKey != 0) {
    KeyMsg received(1, std::string(), std::string());
    message >> received;
    key = boost::shared_ptr<KeyMsg>(new KeyMsg(received));
  }
  // Any bytes left over reject the whole request before it is accepted.
  if (!message.atEnd())
    throw winutil::AgentException("unexpected input found in server restore request",
                                  WINUTIL_LOCATION);
  // The block size sizes every block buffer of the restore.
  if (blockSize == 0 || blockSize > maxBlockSize)
    throw winutil::AgentException(
        "invalid block size (" + std::to_string(blockSize) + ") in server restore request",
        WINUTIL_LOCATION);
  // Acceptance is sent only after every field has been read and checked.
  reply(Net::PROT_REQUEST_ACCEPTED);
}

void RestoreRequest::sendRestoreComplete() {
  reply(Net::PROT_REQUEST_ACCEPTED);
  sendCode(Net::PROT_RESTORE_COMPLETE);
}

void RestoreRequest::execute() {
  checkShutdown();
  receiveRequest();
  log(winutil::INFO) << "Restore request accepted for device (" << deviceId
                     << ").  Starting restore.";
  std::string devicePath;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  winutil::Disk::getPhysicalPartitionForDeviceIDWithDisk(deviceId, devicePath, offset, length);
  // Opened before PROT_RESTORE_READY, so a device that cannot be opened fails the request before
  // any block is sent.
  RestorePartition partition(devicePath, offset, length);
  checkShutdown();
  sendCode(Net::PROT_RESTORE_READY);
  checkShutdown();
  try {
    receiveBlocks(partition);
  } catch (const std::exception& e) {
    log(winutil::ERROR) << "Caught exception while receiving blocks: " << e.what();
    throw;
  }
}

void RestoreRequest::receiveBlocks(RestorePartition& partition) {
  Pipeline pipeline;
  // Each stage attaches this logger on its own thread, so its log lines go to the same connection
  // log.
  const auto logger = winutil::Logger::instance()->getNetLogger();

  BlockChannel& fromNet = pipeline.addChannel();
  auto& reader = pipeline.make<NetProducer>(socket, message, blockSize, encryptionType, fromNet,
                                            maxBlocksPerBatch, pipeline.latch(), logger);

  const boost::shared_ptr<KeyMsg> blockKey = hasKey != 0 ? key : socket.getBackupKey();
  // Checked before any thread starts, so a missing key needs no pipeline shutdown.
  if (!blockKey) throw winutil::AgentException("no backup key for the restore", WINUTIL_LOCATION);
  BlockChannel& deciphered = pipeline.addChannel();
  auto& decrypter =
      pipeline.make<DecryptionCP>(*blockKey, fromNet, deciphered, pipeline.latch(), logger);
  BlockChannel* inflaterInput = nullptr;
  // With type 1 the inflater reads decrypted blocks; with type 0 it reads straight from the
  // network channel and the decrypter, though built, is never started.
  if (encryptionType == 1)
    inflaterInput = &deciphered;
  else if (encryptionType == 0)
    inflaterInput = &fromNet;
  else
    throw winutil::AgentException("Unkown encryption type: " + std::to_string(encryptionType),
                                  WINUTIL_LOCATION);

  BlockChannel& inflated = pipeline.addChannel();
  auto& inflater = pipeline.make<InflateCP>(*inflaterInput, inflated, pipeline.latch(), logger);
  // The writer holds a pointer to a partition that outlives the pipeline, because the pipeline is
  // destroyed when this function returns.
  auto& writer = pipeline.make<DiskConsumer>(&partition, inflated, pipeline.latch(), logger);

  // Every stage exists before the first thread starts.
  pipeline.start(reader);
  if (encryptionType == 1) pipeline.start(decrypter);
  pipeline.start(inflater);
  pipeline.start(writer);
  pipeline.run();

  // anyFailed only asks the stages that were started, so the unstarted decrypter under type 0
  // cannot fail the restore.
  if (reader.isFinished() && !pipeline.anyFailed()) {
    sendRestoreComplete();
    return;
  }
  // A shutdown in progress is raised as its own exception ahead of the general failure.
  checkShutdown();
  throw winutil::AgentException("Restore Failed", WINUTIL_LOCATION);
}
