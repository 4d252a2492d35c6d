/*
 * Last stage of a restore: writes each block to the partition, failing the stage on any error, and
 * closes the partition when the stream ends.
 */
#include "engine/disk_consumer.h"

#include "engine/restore_partition.h"
#include "winutil/exceptions.h"

namespace {

winutil::LogStream logError() { return winutil::Logger::instance()->log(winutil::ERROR); }

}  // namespace

DiskConsumer::DiskConsumer(RestorePartition* partition, BlockChannel& in, qon::Latch& start,
                           std::shared_ptr<winutil::NetLogger> logger)
    : RequestStage(std::move(logger), start, in), partition(partition) {}

void DiskConsumer::consume(BlockPtr block) {
  try {
    // Checked before each write, so a stop halts the writing between blocks.
    checkShutdown();
    partition->writeBlock(block);
    return;
  } catch (const std::exception& e) {
    logError() << "Error while writing blocks from disk: " << e.what();
  } catch (...) {
    logError() << "Unknown exception in disk consumer";
  }
  // Reached only after an exception was caught and logged.
  fail("disk block writer failed");
}

void DiskConsumer::onDone() {
  try {
    partition->close();
  } catch (const std::exception& e) {
    logError() << e.what();
    // A failed close is logged and marks the stage failed without throwing from onDone.
    failedFlag = true;
  }
}
