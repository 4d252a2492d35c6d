// The block transfer of a backup: the reader, compressor, encryptor and
// sender stages joined by channels.
#include "engine/backup_request.h"
#include "engine/compression_cp.h"
#include "engine/disk_producer.h"
#include "engine/encryption_cp.h"
#include "engine/net_consumer.h"
#include "engine/pipeline.h"
#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace {

// Type 1 runs the stage and the next one reads its output; type 0 skips it.
BlockChannel& selectOutput(std::uint32_t type, BlockChannel& skipped, BlockChannel& transformed,
                           const char* unknownText) {
  // Type 0 hands the stage's own input to the next stage, type 1 its output; any other value
  // raises with the value appended to unknownText.
  if (type == 0) return skipped;
  if (type == 1) return transformed;
  throw winutil::AgentException(unknownText + std::to_string(type), WINUTIL_LOCATION);
}

}  // namespace

void BackupRequest::sendBlocks(Volume& volume, BlockMap& used, BlockMap& unsent,
                               BlockSumManager& blockSums, MapBitmap* changed) {
  checkShutdown();
  try {
    Pipeline pipeline;
    const auto logger = winutil::Logger::instance()->getNetLogger();
    qon::Latch& latch = pipeline.latch();

    BlockChannel& read = pipeline.addChannel();
    // A null changed map makes the reader read every in-use block.
    auto& reader = pipeline.make<DiskProducer>(volume, used, read, latch, logger, changed);
    // Digests are compared only for an incremental backup without tracked changes; sent blocks are
    // cleared from unsent for any incremental one.
    if (incremental != 0 && !changesTracked) reader.setBlockSums(&blockSums);
    if (incremental != 0) reader.setSentClear(&unsent);

    BlockChannel& compressed = pipeline.addChannel();
    // Built in every case but started only for compression type 1; otherwise read feeds the
    // encryptor's stage directly.
    auto& compressor =
        pipeline.make<CompressionCP>(compressionLevel, read, compressed, latch, logger);
    BlockChannel& toEncrypt =
        selectOutput(compressionType, read, compressed, "Unkown compression type: ");

    const auto key = socket.getBackupKey();
    BlockChannel& encrypted = pipeline.addChannel();
    auto& encryptor = pipeline.make<EncryptionCP>(key.get(), toEncrypt, encrypted, latch, logger);
    BlockChannel& toSend =
        selectOutput(encryptionType, toEncrypt, encrypted, "Unkown encryption type: ");
    // Checked after the stages are built but before any of them starts.
    if (encryptionType == 1 && !key)
      throw winutil::AgentException("No backup key on this connection", WINUTIL_LOCATION);

    auto& sender = pipeline.make<NetConsumer>(socket, message, toSend, latch, logger);

    // The reader and the sender always start; the middle stages start only when chosen.
    pipeline.start(reader);
    if (compressionType == 1) pipeline.start(compressor);
    if (encryptionType == 1) pipeline.start(encryptor);
    pipeline.start(sender);
    pipeline.run();

    // Success needs both a finished reader and no failed stage; anything else runs checkShutdown
    // and then raises a generic failure.
    if (reader.isFinished() && !pipeline.anyFailed()) return;
    checkShutdown();
    throw winutil::AgentException("Backup failed", WINUTIL_LOCATION);
  } catch (const std::exception& e) {
    // Logged here and rethrown unchanged to execute.
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Caught exception while sending blocks: " << e.what();
    throw;
  }
}
