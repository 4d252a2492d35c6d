// The server's MD5 digests of its previous copy of a volume, kept in a file
// in the agent's temporary directory: one 16-byte digest per listed block,
// in block order; `known` tells which blocks are listed and at what index.
// While a manager of the same volume is alive, the file name gets a suffix
// ("-2", "-3", ...), so that two backups never share a file. Digests are
// written and read back in chunks: look-ups come in ascending block order.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class Block;
class IndexedBlockMap;

class BlockSumManager {
 public:
  static constexpr std::size_t digestLength = 16;
  // Digest bytes written, and read ahead, at a time.
  static constexpr std::size_t chunkBytes = 4096 * digestLength;

  // Consults nothing: used when no verification is needed.
  BlockSumManager();
  BlockSumManager(const std::string& volumeId, std::uint64_t blocks);
  BlockSumManager(const BlockSumManager&) = delete;
  BlockSumManager& operator=(const BlockSumManager&) = delete;
  ~BlockSumManager();

  void initialize(const std::string& volumeId, std::uint64_t blocks);
  // The volume ID with every character other than a letter, digit, "_" or
  // "-" replaced by "_".
  static std::string makeFileName(const std::string& volumeId);

  // Appends the server's digest of `block`; a block that does not follow the
  // previous one in ascending order is refused. The file gets it by the
  // next look-up at the latest.
  void addDigest(std::uint64_t block, const std::uint8_t* digest);
  // True when the server holds a digest for the block equal to its own.
  bool isBlockDuplicate(const std::shared_ptr<Block>& block);

  const std::string& getFile() const { return file; }
  const IndexedBlockMap* getKnown() const { return known.get(); }

 private:
  // Appends the digests held in memory to the file.
  void writePending();
  // Reads the chunk of the file from `offset` on; `number` names the block
  // looked up in the error.
  void readWindow(std::uint64_t offset, std::uint64_t number);

  std::string directory;
  std::string file;
  std::fstream stream;
  std::unique_ptr<IndexedBlockMap> known;
  bool ready = false;
  bool any = false;
  std::uint64_t last = 0;
  std::vector<std::uint8_t> pending;
  std::uint64_t written = 0;  // bytes in the file
  std::vector<std::uint8_t> window;
  std::uint64_t windowStart = 0;
};
