/*
 * Keeps the server's digests of a volume in a temporary file and answers whether a block read now
 * matches its digest there. initialize claims a name in the process-wide set, then opens that file
 * truncated for both writing and reading. addDigest marks each listed block in `known` and buffers
 * its digest in `pending`, which is appended to the file a chunk at a time. isBlockDuplicate first
 * writes what is pending, then finds the block's digest by its index in `known` through a cached
 * window of the file. The destructor removes the file and gives its name back.
 */
#include "engine/block_sum_manager.h"

#include "volume/block.h"
#include "volume/block_map.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// The files of the managers alive in this process. The one-backup lock is
// released before the transfer, so a second backup of a volume may start
// while the first one's reader still looks up its digests: it must not
// truncate, fill or remove the same file.
std::mutex filesMutex;
// Names claimed by live managers; guarded by filesMutex.
std::set<std::string> filesInUse;

std::string claimFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(filesMutex);
  std::string file = path;
  // Tries the path, then "-2", "-3" and so on until the insert succeeds: with "vol" and "vol-2"
  // held, the answer is "vol-3".
  for (int n = 2; !filesInUse.insert(file).second; ++n) file = path + "-" + std::to_string(n);
  return file;
}

void releaseFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(filesMutex);
  filesInUse.erase(file);
}

}  // namespace

BlockSumManager::BlockSumManager() = default;

BlockSumManager::BlockSumManager(const std::string& volumeId, std::uint64_t blocks) {
  initialize(volumeId, blocks);
}

BlockSumManager::~BlockSumManager() {
  // A default-built manager, or one whose initialize threw, has no file of its own to remove.
  if (!ready) return;
  stream.close();
  // Removal errors are ignored, so the destructor never throws.
  boost::system::error_code ignored;
  boost::filesystem::remove(file, ignored);
  // The name is given back only after the file is gone, so a new claimant never finds the old file
  // there.
  releaseFile(file);
}

void BlockSumManager::initialize(const std::string& volumeId, std::uint64_t blocks) {
  known = std::make_unique<IndexedBlockMap>(blocks);
  directory = theAgentOptions->getTempDir();
  // The name is claimed before the directory is made, so the catch below gives it back on any
  // failure that follows.
  file = claimFile((boost::filesystem::path(directory) / makeFileName(volumeId)).string());
  try {
    if (!boost::filesystem::exists(directory)) boost::filesystem::create_directory(directory);
    // trunc discards a file left at the path; in and out let one stream append digests and read
    // them back.
    stream.open(file, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream.good() || !stream.is_open())
      throw winutil::AgentException("Failed to open blocksum file " + file, WINUTIL_LOCATION);
  } catch (...) {
    releaseFile(file);
    throw;
  }
  // Set only after the open succeeded, so the destructor removes only a file this manager opened.
  ready = true;
}

std::string BlockSumManager::makeFileName(const std::string& volumeId) {
  std::string name = volumeId;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        // For example, "C:\Vol{1}" becomes "C__Vol_1_".
        return !(letter || digit || c == '_' || c == '-');
      },
      '_');
  return name;
}

void BlockSumManager::addDigest(std::uint64_t block, const std::uint8_t* digest) {
  // A digest filed out of order would be looked up for another block.
  if (any && block <= last)
    throw winutil::AgentException("Protocol error.  Block sum for block #" +
                                      std::to_string(block) + " follows block #" +
                                      std::to_string(last),
                                  WINUTIL_LOCATION);
  // getUsedBlockIndex later turns this bit into the digest's index in the file, which is why the
  // order check above is needed.
  known->sequentiallySetBit(block);
  any = true;
  last = block;
  pending.insert(pending.end(), digest, digest + digestLength);
  // chunkBytes is 65536, so the file is written every 4096 digests, or earlier by a look-up.
  if (pending.size() >= chunkBytes) writePending();
}

void BlockSumManager::writePending() {
  if (pending.empty()) return;
  // Look-ups move the stream's position; the file only grows at its end.
  stream.clear();
  // Writes at `written`, not at the put position, since reads move the stream's shared position.
  stream.seekp(static_cast<std::streamoff>(written));
  stream.write(reinterpret_cast<const char*>(pending.data()),
               static_cast<std::streamsize>(pending.size()));
  // Flushed so that the reads that follow see these bytes.
  stream.flush();
  if (!stream)
    throw winutil::AgentException("Failed to write blocksum to file " + file, WINUTIL_LOCATION);
  written += pending.size();
  pending.clear();
}

bool BlockSumManager::isBlockDuplicate(const std::shared_ptr<Block>& block) {
  const std::uint64_t number = block->getBlockNumber();
  // An unlisted block, one past the map, or any block of a default-built manager counts as
  // changed.
  if (!known || number >= known->getBitCapacity() || !known->bit(number)) return false;
  writePending();
  // For example, the fifth listed block has index 4 and its digest starts at byte 64.
  const std::uint64_t offset = known->getUsedBlockIndex(number) * digestLength;
  // The file is read again only when the digest is not wholly inside the window; ascending
  // look-ups mostly hit it.
  if (offset < windowStart || offset + digestLength > windowStart + window.size())
    readWindow(offset, number);
  // Either the check above or readWindow, which starts at offset with at least digestLength bytes,
  // keeps this read inside the window.
  return std::memcmp(window.data() + (offset - windowStart), block->getDigest().data,
                     digestLength) == 0;
}

void BlockSumManager::readWindow(std::uint64_t offset, std::uint64_t number) {
  window.resize(chunkBytes);
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset));
  stream.read(reinterpret_cast<char*>(window.data()), static_cast<std::streamsize>(chunkBytes));
  // A window that ends with the file is short.
  const auto got = static_cast<std::size_t>(stream.gcount());
  // Clears the end-of-file state a short read leaves, so later seeks and writes work.
  stream.clear();
  window.resize(got);
  windowStart = offset;
  if (got < digestLength)
    throw winutil::AgentException(
        "Failed to read blocksum from file for block #" + std::to_string(number),
        WINUTIL_LOCATION);
}
