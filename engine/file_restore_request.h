// PROT_FILE_RESTORE: recreates a list of files and directories, each
// described by an attribute record and followed by its data in chunks,
// under a restore root. Each file succeeds or fails by itself.
#pragma once

#include "engine/connection_request.h"
#include "platform/error.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class AtomicFile;
class KeyValueMap;

// Failed files reported by every file restore of the process; reports stop
// at 50.
extern std::atomic<std::uint32_t> fileRestoreErrorCount;

class FileRestoreRequest : public ConnectionRequest {
 public:
  static constexpr std::uint32_t reportedFailures = 50;

  explicit FileRestoreRequest(EncryptedMessage& message);
  ~FileRestoreRequest() override;

  void execute() override;
  void receiveRequest();
  void restoreFiles();

  // The item's path below the root; leading separators are dropped. A path
  // that would leave the root (a ".." component, a drive, a NUL, a link
  // already below the root) is refused, and so is one that names a device
  // or a stream, each with its own reason.
  static boost::filesystem::path joinInsideRoot(const boost::filesystem::path& root,
                                                const std::string& filePath);

 private:
  struct FileRestoreEntry {
    bool isDirectory = false;
    bool isNtfs = false;
    std::uint16_t mftFlags = 0;
    std::uint32_t attrFlags = 0;
    boost::filesystem::path path;
    std::uint64_t accessTime = 0;
    std::uint64_t createTime = 0;
    std::uint64_t modifyTime = 0;
  };
  struct DirectoryTimes {
    boost::filesystem::path path;
    std::uint64_t createTime;
    std::uint64_t accessTime;
    std::uint64_t modifyTime;
  };

  // Restores one item whose record and counter have been read.
  void restoreItem(const KeyValueMap& attributes, std::uint64_t fileCounter);
  void reportFailure(std::uint64_t fileCounter, const std::string& filePath, const std::string& what);
  FileRestoreEntry readFileEntry(const KeyValueMap& attributes) const;
  void restoreFile(const FileRestoreEntry& entry, std::uint64_t& bytesLeft, std::uint64_t& fileCounter);
  void restoreFileData(AtomicFile& file, const boost::filesystem::path& path, std::uint64_t& bytesLeft,
                       std::uint64_t& fileCounter);
  void skipFileData(std::uint64_t fileCounter);
  // Throws the item's error for a failed write of `path`.
  [[noreturn]] static void translateWriteError(const boost::filesystem::path& path, platform::Code code);
  static void createDirectories(const boost::filesystem::path& path);
  // `shown` names the item in the warning when the path cannot be opened.
  static void setFileTimes(const boost::filesystem::path& path, bool isDirectory,
                           std::uint64_t createTime, std::uint64_t accessTime,
                           std::uint64_t modifyTime, const boost::filesystem::path& shown);
  void applyDirectoryTimes();
  // Reads `count` bytes off the connection in bounded slices, handing each to `sink`.
  template <class Sink>
  void receiveChunk(std::uint32_t count, Sink&& sink);

  static std::string getStringAttribute(const KeyValueMap& attributes, const std::string& key);
  template <class V>
  static auto getAttribute(const KeyValueMap& attributes, const std::string& key) -> decltype(V::value);
  [[noreturn]] static void throwMissingAttribute(const std::string& key);

  std::uint8_t useVolumeId = 0;
  std::string destPath;
  std::string volumeId;
  std::vector<DirectoryTimes> directoryTimes;
  boost::filesystem::path restoreRoot;
  std::vector<std::uint8_t> chunkBuffer;
};
