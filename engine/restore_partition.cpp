/*
 * Writes restored blocks to a window of a device opened for sequential, unshared writing. The
 * constructor opens the device, writeBlock checks each block and places block n at start + n *
 * capacity, and close or the destructor releases the handle. A running offset is kept so that
 * consecutive blocks are written without a seek.
 */
#include "engine/restore_partition.h"

#include "net/code.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "volume/block.h"
#include "winutil/exceptions.h"

#include <string>

RestorePartition::RestorePartition(const std::string& devicePath, std::uint64_t start,
                                   std::uint64_t length)
    : partitionStart(start), partitionLength(length) {
  platform::OpenFlags flags;
  flags.sequential = true;
  auto opened = platform::storage().openVolume(devicePath, platform::Access::Write,
                                               platform::Share::None, flags);
  // The platform error code goes into the message in hex, and the constructor throws, so no
  // partition object exists without an open handle.
  if (!opened)
    throw winutil::DiskException(
        "Could not open disk: " + devicePath + "  Error = 0x" + Net::hex(opened.error()), false,
        WINUTIL_LOCATION);
  disk = std::move(*opened);
}

// Close errors are swallowed here because a destructor that throws during unwinding would end the
// program.
RestorePartition::~RestorePartition() {
  try {
    close();
  } catch (...) {
  }
}

void RestorePartition::close() {
  if (!disk) return;
  const platform::Status closed = disk->close();
  // The handle is dropped before the status is checked, so a failed close still leaves the object
  // closed and a second call returns at once.
  disk.reset();
  if (!closed) throw winutil::DiskException("Unable to close file handle", true, WINUTIL_LOCATION);
}

void RestorePartition::seek(std::uint64_t offset) {
  if (!disk->seek(offset))
    throw winutil::DiskException("Unable to seek to disk offset: " + std::to_string(offset), false,
                                 WINUTIL_LOCATION);
  // Updated only after a successful seek, so a failed seek leaves the offset at the last place
  // known to be right.
  currentOffset = offset;
}

void RestorePartition::writeBlock(const std::shared_ptr<Block>& block) {
  if (block->isCompressed())
    throw winutil::AgentException(
        "Block data was not uncompressed before attempting to write to disk", WINUTIL_LOCATION);
  if (block->isEncrypted())
    throw winutil::AgentException("Block data was not decrypted before attempting to write to disk",
                                  WINUTIL_LOCATION);
  const std::uint64_t number = block->getBlockNumber();
  const std::uint64_t capacity = block->getCapacity();
  // Checked without wrapping: the block must end inside the window.
  const bool inside = capacity <= partitionLength &&
                      (capacity == 0 || number <= (partitionLength - capacity) / capacity);
  // Example: a length of 10000 and a capacity of 4096 give (10000 - 4096) / 4096 = 1, so blocks 0
  // and 1 fit (ending at 8192) and block 2, which would end at 12288, is refused; a capacity of 0
  // lets any number through.
  if (!inside)
    throw winutil::DiskException("Writing block #" + std::to_string(number) + " of size (" +
                                     std::to_string(capacity) +
                                     ") to would write outside of partition range",
                                 false, WINUTIL_LOCATION);
  const Block::View data = block->getData();
  // Exactly the block's own bytes reach the device: a short block would
  // write bytes that are not its data, a long one would lose its tail.
  if (data.length != capacity)
    throw winutil::DiskException("Block #" + std::to_string(number) + " holds " +
                                     std::to_string(data.length) + " bytes, not its size of " +
                                     std::to_string(capacity),
                                 false, WINUTIL_LOCATION);
  // Cannot wrap: the check above keeps number * capacity at or below partitionLength - capacity.
  const std::uint64_t offset = partitionStart + number * capacity;
  // A block that follows the last written one needs no seek; a block that arrives out of order
  // seeks first.
  if (currentOffset != offset) seek(offset);

  auto written = disk->write(data.data, static_cast<std::size_t>(capacity));
  // A short write still moves the offset by what was written, so the next block compares against
  // the true position and seeks if needed.
  if (written) currentOffset += *written;
  if (written && *written == capacity) return;
  std::string message = "Failed to write block to disk.";
  if (written)
    message += " Meant to write (" + std::to_string(capacity) + " bytes, but wrote (" +
               std::to_string(*written) + ") bytes.";
  throw winutil::DiskException(message, true, WINUTIL_LOCATION);
}
