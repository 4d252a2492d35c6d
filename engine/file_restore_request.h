// PROT_FILE_RESTORE: recreates a list of files and directories, each
// described by an attribute record and followed by its data in chunks,
// under a restore root. Each file succeeds or fails by itself.
#pragma once

#include "engine/connection_request.h"
#include "net/descriptor.h"
#include "platform/error.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AtomicFile;
class DriveTree;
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

  // The names of an item's path below the restore root; leading separators
  // are dropped. A path that would leave the root (a ".." component, a
  // drive) is refused, and so is one with a NUL, a device or stream name, or
  // a name of only dots and spaces, each with its own reason.
  static std::vector<std::string> itemNames(const std::string& filePath);

 private:
  struct FileRestoreEntry {
    bool isDirectory = false;
    bool isNtfs = false;
    std::uint16_t mftFlags = 0;
    std::uint32_t attrFlags = 0;
    std::vector<std::string> names;  // below the drive's root
    boost::filesystem::path path;    // as shown
    std::uint64_t accessTime = 0;
    std::uint64_t createTime = 0;
    std::uint64_t modifyTime = 0;
  };
  struct DirectoryTimes {
    std::vector<std::string> names;
    boost::filesystem::path path;
    std::uint64_t createTime;
    std::uint64_t accessTime;
    std::uint64_t modifyTime;
  };

  // Restores one item whose record and counter have been read.
  void restoreItem(const KeyValueMap& attributes, std::uint64_t fileCounter);
  void reportFailure(std::uint64_t fileCounter, const std::string& filePath, const std::string& what);
  FileRestoreEntry readFileEntry(const KeyValueMap& attributes) const;
  // Creates the item's directory, or the directory a file goes in.
  Descriptor makeDirectory(const std::vector<std::string>& names, const boost::filesystem::path& shown) const;
  void restoreFile(const FileRestoreEntry& entry, std::uint64_t& bytesLeft, std::uint64_t& fileCounter);
  void restoreFileData(AtomicFile& file, const boost::filesystem::path& path, std::uint64_t& bytesLeft,
                       std::uint64_t& fileCounter);
  void skipFileData(std::uint64_t fileCounter);
  // Throws the item's error for a failed write of `path`.
  [[noreturn]] static void translateWriteError(const boost::filesystem::path& path, platform::Code code);
  static void setFileTimes(int descriptor, std::uint64_t createTime, std::uint64_t accessTime,
                           std::uint64_t modifyTime);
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
  // The restore root's drive, and the root's names below it.
  std::unique_ptr<DriveTree> drive;
  std::vector<std::string> rootNames;
  std::vector<std::uint8_t> chunkBuffer;
};
