/*
 * Carries out a file restore over a connection: receiveRequest reads the request, settles the
 * restore root and accepts it, then restoreFiles reads attribute records one by one and
 * restoreItem creates each directory or writes each file through an AtomicFile from the chunks
 * that follow. Both the destination and every item become names walked from the drive's root by
 * the DriveTree, so the same name checks apply to all of them. A failed item is reported and its
 * data read off so the exchange stays in step, while a socket error ends the restore. Directory
 * times wait until the last item.
 */
#include "engine/file_restore_request.h"

#include "engine/drive_tree.h"
#include "engine/key_value_map.h"
#include "engine/message_byte.h"
#include "engine/restore_path.h"
#include "net/atomic_file.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/file_util.h"
#include "net/server_socket.h"
#include "net/socket.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "volume/disk_volume.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <tuple>

// Read and raised by reportFailure. Only the destructor lowers it, and only once it has passed
// reportedFailures.
std::atomic<std::uint32_t> fileRestoreErrorCount{0};

namespace {

namespace bfs = boost::filesystem;

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks per second.
constexpr std::uint64_t epochDifference = 11644473600ULL;
constexpr std::uint64_t ticksPerSecond = 10000000ULL;
// File data is received in slices of at most this many bytes.
constexpr std::size_t sliceLength = 1u << 20;
// Permissions of a restored file that replaces none.
constexpr mode_t newFileMode = 0644;
// Shared reason for paths that climb out, pass through a link or start with a drive; itemReason
// and itemNames both use it.
const char* const leavesTheRoot = "leaves the restore root";

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// An error whose text carries no source location.
class FileRestoreError : public winutil::AgentException {
 public:
  explicit FileRestoreError(std::string message) : AgentException(std::move(message)) {}
};

// An item's path as its reasons show it.
std::string shownItemPath(std::string path) {
  // Backslashes become forward slashes before FileUtil::shownName, so a reason shows a path the
  // same way whichever separator the server sent.
  std::replace(path.begin(), path.end(), '\\', '/');
  return FileUtil::shownName(path);
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ASCII letters only; the locale plays no part.
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void refuseDestination(const std::string& destination, const std::string& why) {
  // Every refusal of the destination ends the request here, before PROT_REQUEST_ACCEPTED is sent.
  throw winutil::AgentException("Refused destination path (" + FileUtil::shownName(destination) + "): " + why,
                                WINUTIL_LOCATION);
}

std::string destinationReason(restore_path::Refusal why) {
  switch (why) {
    case restore_path::Refusal::climbs: return "it climbs out with \"..\"";
    case restore_path::Refusal::cut: return "it holds a NUL character";
    case restore_path::Refusal::link: return "it passes through a symbolic link";
    case restore_path::Refusal::device: return "it names a device";
    case restore_path::Refusal::stream: return "it names a stream";
    case restore_path::Refusal::dots: return "it has a name of only dots and spaces";
  }
  // Reached only for a value outside the listed enumerators.
  return "it is refused";
}

// A destination the server names must be a full path on one of the
// machine's drives whose names pass the same checks as every item below it:
// anything else would land outside the drives, on a drive the machine does
// not have, or somewhere other than it says. The drive's root, and the
// destination's names below it.
std::pair<std::string, std::vector<std::string>> destinationRoot(const std::string& destination) {
  // Needs at least a letter, a colon and a separator: "C:\" passes, while "C:", "C:restore" and
  // "\\server\share" are refused.
  if (destination.size() < 3 || !isDriveLetter(destination[0]) || destination[1] != ':' ||
      (destination[2] != '\\' && destination[2] != '/'))
    refuseDestination(destination, "it is not a full path on a drive, such as C:\\restore");
  const std::string drive = upper(destination.substr(0, 1)) + ":\\";
  // Checked against the machine's volumes, so a letter with no drive behind it is refused with its
  // own reason.
  if (!platform::storage().volumeAt(drive)) refuseDestination(destination, "the machine has no drive " + drive);
  try {
    // substr(3) drops the letter, colon and separator; the rest goes through the same name checks
    // as every item.
    return {drive, restore_path::names(destination.substr(3))};
  } catch (const restore_path::Refused& e) {
    refuseDestination(destination, destinationReason(e.why));
  }
}

// What the reason of a refused item says after "Refused a path that ".
std::string itemReason(restore_path::Refusal why) {
  switch (why) {
    case restore_path::Refusal::device: return "names a device";
    case restore_path::Refusal::stream: return "names a stream";
    case restore_path::Refusal::cut: return "holds a NUL character";
    case restore_path::Refusal::dots: return "has a name of only dots and spaces";
    case restore_path::Refusal::climbs:
    case restore_path::Refusal::link: break;
  }
  // Climbing out with ".." and passing a link both count as leaving the root.
  return leavesTheRoot;
}

FileRestoreError refusedItem(const std::string& filePath, const std::string& why) {
  return FileRestoreError("Refused a path that " + why + ": " + shownItemPath(filePath));
}

bfs::path shownPath(const bfs::path& root, const std::vector<std::string>& names) {
  bfs::path path = root;
  // Joined only for shown text and messages; files are reached through the DriveTree by names and
  // descriptors.
  for (const std::string& name : names) path /= name;
  return path;
}

}  // namespace

FileRestoreRequest::FileRestoreRequest(EncryptedMessage& message)
    : ConnectionRequest(message) {}

FileRestoreRequest::~FileRestoreRequest() {
  // Only a count above reportedFailures is cleared, so the next restore reports again; a count at
  // or below it carries over into the next request.
  if (fileRestoreErrorCount > reportedFailures) fileRestoreErrorCount = 0;
}

void FileRestoreRequest::execute() {
  // The request must be read and accepted before any file list is read.
  receiveRequest();
  restoreFiles();
}

void FileRestoreRequest::receiveRequest() {
  checkShutdown();
  std::uint32_t unused32 = 0;
  std::string unusedText;
  // Fields are read in the order the server sends them; the unused ones are read only to reach the
  // next field.
  message >> unused32 >> unused32 >> unused32;
  useVolumeId = readByte(message);
  message >> destPath >> volumeId >> unusedText >> unused32;
  readByte(message);
  readByte(message);
  // Leftover bytes mean the layout differs, so the request is refused rather than misread.
  if (!message.atEnd())
    throw winutil::AgentException("Unexpected data received while reading file restore request",
                                  WINUTIL_LOCATION);
  UTF8ToUTF16(destPath);
  const std::string root =
      useVolumeId != 0 ? DiskVolume::getDiskVolumesWithID(volumeId)->getDriveLetterPath() : destPath;
  // An empty root would put the files below the agent's working directory.
  if (root.empty())
    throw winutil::AgentException(
        useVolumeId != 0 ? "Volume (" + volumeId + ") has no drive letter to restore files under"
                         : std::string("File restore request names no destination path"),
        WINUTIL_LOCATION);
  std::string driveRoot = root;
  // Only a server-named destination is checked and split. A volume's root is the drive itself, so
  // rootNames stays empty.
  if (useVolumeId == 0) std::tie(driveRoot, rootNames) = destinationRoot(destPath);
  const std::filesystem::path drivePath = platform::files().hostPath(driveRoot);
  drive = std::make_unique<DriveTree>(drivePath);
  // restoreRoot only feeds shown paths; items are reached through drive and rootNames.
  restoreRoot = shownPath(bfs::path(drivePath.string()), rootNames);
  // A link among the parts that exist now is refused at once; the walk of
  // every item refuses one put there later.
  try {
    drive->directory(rootNames, false);
  } catch (const restore_path::Refused& e) {
    refuseDestination(destPath, destinationReason(e.why));
  }
  checkShutdown();
  // Accepted only once the root has passed every check above.
  reply(Net::PROT_REQUEST_ACCEPTED);
  checkShutdown();
}

void FileRestoreRequest::restoreFiles() {
  checkShutdown();
  // The list runs LIST_BEGIN, then for each item FILE_ENTRY, a length-prefixed attribute record,
  // FILE_COUNTER with a 64-bit counter, the item's data and FILE_ENTRY_DONE; LIST_END closes it.
  socket.expectCode(Net::PROT_FILE_LIST_BEGIN);
  Net::Code code;
  socket >> code;
  if (code != Net::PROT_FILE_ENTRY && code != Net::PROT_FILE_LIST_END)
    throw winutil::AgentException(
        "unexpected value (0x" + Net::hex(code) + ") while restoring files", WINUTIL_LOCATION);
  while (code == Net::PROT_FILE_ENTRY) {
    checkShutdown();
    std::uint32_t recordLength = 0;
    socket >> recordLength;
    // Bounds the allocation below before any byte of the record is read.
    if (recordLength > Net::ServerSocket::maxStringLength)
      throw winutil::AgentException(
          "attribute record of " + std::to_string(recordLength) + " bytes is too long",
          WINUTIL_LOCATION);
    std::vector<std::uint8_t> record(recordLength);
    if (recordLength > 0) socket.getSocket().receive(record.data(), recordLength);
    KeyValueMap attributes;
    // A record that does not parse leaves the map empty, so the item fails on its first attribute
    // in restoreItem and is reported instead of ending the restore.
    attributes.deserialize(record.data(), nullptr, recordLength);
    socket.expectCode(Net::PROT_FILE_COUNTER);
    std::uint64_t fileCounter = 0;
    socket >> fileCounter;

    restoreItem(attributes, fileCounter);

    socket.expectCode(Net::PROT_FILE_ENTRY_DONE);
    socket >> code;
  }
  // Set after the last item, since writing files into a directory would change its times again.
  applyDirectoryTimes();
  // The loop stops on any code but FILE_ENTRY; only LIST_END is accepted here.
  Net::ServerSocket::verifyCode(Net::PROT_FILE_LIST_END, code);
  sendCode(Net::PROT_FILE_RESTORE_DONE);
}

void FileRestoreRequest::restoreItem(const KeyValueMap& attributes, std::uint64_t fileCounter) {
  std::string filePath;
  try {
    // fileSize and filePath are read first, so a later failure can name the path in its reason.
    const std::uint64_t fileSize = getAttribute<Uint64Value>(attributes, "fileSize");
    filePath = getStringAttribute(attributes, "filePath");
    const FileRestoreEntry entry = readFileEntry(attributes);
    std::uint64_t bytesLeft = fileSize;
    try {
      if (entry.isDirectory) {
        // Queued before the directory is made, so a failed creation still produces a warning when
        // the times are applied.
        directoryTimes.push_back({entry.names, entry.path, entry.createTime, entry.accessTime, entry.modifyTime});
        makeDirectory(entry.names, entry.path);
      } else {
        restoreFile(entry, bytesLeft, fileCounter);
      }
    } catch (const restore_path::Refused& e) {
      throw refusedItem(filePath, itemReason(e.why));
    }
    // Only a directory entry with a nonzero fileSize gets here with bytes left, because
    // restoreFileData returns only once bytesLeft is 0.
    if (bytesLeft != 0)
      throw winutil::AgentException(
          "Error occurred and did not write entire file (" + FileUtil::shownName(filePath) + ")", WINUTIL_LOCATION);
    socket << Net::PROT_FILE_RESTORED;
    socket << fileCounter;
    // Success is reported before the server's DATA_END is read.
    socket.expectCode(Net::PROT_FILE_DATA_END);
  } catch (const Net::SocketException& e) {
    log(winutil::ERROR) << "Network error while restoring files: " << e.what();
    throw;
  } catch (const std::exception& e) {
    reportFailure(fileCounter, filePath, e.what());
    skipFileData(fileCounter);
  }
}

void FileRestoreRequest::reportFailure(std::uint64_t fileCounter, const std::string& filePath,
                                       const std::string& what) {
  // Example: the 50th failure sees 49 and is reported; the 51st sees 50 and is only counted.
  const std::uint32_t failures = fileRestoreErrorCount;
  if (failures < reportedFailures) {
    const std::string reason =
        "Could not restore file (" + shownItemPath(filePath) + "): " + what;
    socket << Net::PROT_FILE_FAILED;
    socket << fileCounter;
    socket << reason;
  }
  // Stops at the largest uint32 instead of wrapping to 0.
  if (failures < std::numeric_limits<std::uint32_t>::max()) fileRestoreErrorCount = failures + 1;
}

std::vector<std::string> FileRestoreRequest::itemNames(const std::string& filePath) {
  // A full path on a drive would replace the root; a one-letter name with a
  // colon is a name and a stream. Leading separators add nothing: the path
  // stays below the root.
  const std::size_t first = filePath.find_first_not_of("/\\");
  // first + 2 < size makes sure the separator's index exists. "/C:\x" is refused here, while "C:"
  // alone goes on to restore_path::names.
  if (first != std::string::npos && first + 2 < filePath.size() && isDriveLetter(filePath[first]) &&
      filePath[first + 1] == ':' && (filePath[first + 2] == '/' || filePath[first + 2] == '\\'))
    throw refusedItem(filePath, leavesTheRoot);
  try {
    return restore_path::names(filePath);
  } catch (const restore_path::Refused& e) {
    throw refusedItem(filePath, itemReason(e.why));
  }
}

FileRestoreRequest::FileRestoreEntry FileRestoreRequest::readFileEntry(
    const KeyValueMap& attributes) const {
  FileRestoreEntry entry;
  // Only NTFS records carry the MFT and attribute flags; other records leave them 0.
  entry.isNtfs = getStringAttribute(attributes, "srcfs") == "ntfs";
  if (entry.isNtfs) {
    entry.mftFlags = getAttribute<Uint16Value>(attributes, "mftFlags");
    entry.attrFlags = getAttribute<Uint32Value>(attributes, "attrFlags");
  }
  const std::string filePath = getStringAttribute(attributes, "filePath");
  UTF8ToUTF16(filePath);
  const std::vector<std::string> names = itemNames(filePath);
  // entry.path is used only for shown text and messages.
  entry.path = shownPath(restoreRoot, names);
  // The names start at the drive's root: rootNames {restore} and item names {a, b.txt} give
  // {restore, a, b.txt}.
  entry.names = rootNames;
  entry.names.insert(entry.names.end(), names.begin(), names.end());
  entry.accessTime = getAttribute<Uint64Value>(attributes, "accessTime");
  entry.modifyTime = getAttribute<Uint64Value>(attributes, "modifyTime");
  entry.createTime = getAttribute<Uint64Value>(attributes, "createTime");
  if (!entry.isNtfs) {
    // Unix seconds become FILETIME ticks: 0 becomes (0 + 11644473600) * 10000000 =
    // 116444736000000000.
    for (std::uint64_t* time : {&entry.accessTime, &entry.modifyTime, &entry.createTime})
      *time = (*time + epochDifference) * ticksPerSecond;
  }
  entry.isDirectory = getAttribute<BoolValue>(attributes, "isDirectory");
  return entry;
}

template <class Sink>
void FileRestoreRequest::receiveChunk(std::uint32_t count, Sink&& sink) {
  // The buffer is capped at one slice, so a chunk of 2621440 bytes is read as 1048576, 1048576 and
  // 524288 bytes; a count of 0 reads nothing.
  chunkBuffer.resize(std::min<std::size_t>(count, sliceLength));
  for (std::uint32_t left = count; left > 0;) {
    const auto slice = static_cast<std::uint32_t>(std::min<std::size_t>(left, chunkBuffer.size()));
    socket.getSocket().receive(chunkBuffer.data(), slice);
    // Each slice is received before the sink sees it, so a sink that drops data still consumes the
    // bytes from the connection.
    sink(chunkBuffer.data(), slice);
    left -= slice;
  }
}

Descriptor FileRestoreRequest::makeDirectory(const std::vector<std::string>& names, const bfs::path& shown) const {
  platform::Result<Descriptor> directory = drive->directory(names, true);
  // A failure to create or open becomes the item's error through translateWriteError, which does
  // not return.
  if (!directory) translateWriteError(shown, directory.error());
  return std::move(directory.value());
}

void FileRestoreRequest::restoreFile(const FileRestoreEntry& entry, std::uint64_t& bytesLeft,
                                     std::uint64_t& fileCounter) {
  // No name below the drive's root is the root itself.
  if (entry.names.empty()) throw FileRestoreError("A directory of the same name already exists.");
  const Descriptor directory =
      makeDirectory(std::vector<std::string>(entry.names.begin(), entry.names.end() - 1), entry.path.parent_path());
  const std::string& name = entry.names.back();
  // A file it replaces keeps its permissions; a link in its place is refused.
  mode_t mode = newFileMode;
  struct stat existing {};
  // Checked without following a link: a link is refused, a directory fails the item, and a regular
  // file keeps its permission bits (0600 stays 0600). Anything else gets 0644.
  if (::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) throw restore_path::Refused(restore_path::Refusal::link);
    if (S_ISDIR(existing.st_mode)) throw FileRestoreError("A directory of the same name already exists.");
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;
  }
  // Written beside the destination and moved over it only once its bytes and
  // times are in; on any failure the temporary file goes and the destination
  // stays as it was. The rename replaces whatever holds the name, a link
  // put there meanwhile included, and follows nothing.
  AtomicFile file(directory.get(), name, mode);
  if (!file.open()) translateWriteError(entry.path, platform::lastError());
  restoreFileData(file, entry.path, bytesLeft, fileCounter);
  // Times go onto the temporary file before commit, so the file that takes the name already
  // carries them.
  setFileTimes(file.descriptor(), entry.createTime, entry.accessTime, entry.modifyTime);
  if (!file.commit()) {
    // What holds the name now is not the agent's: it stays.
    if (file.replaced()) throw FileRestoreError("The file was replaced by another while it was put in place.");
    translateWriteError(entry.path, platform::lastError());
  }
}

void FileRestoreRequest::restoreFileData(AtomicFile& file, const bfs::path& path,
                                         std::uint64_t& bytesLeft, std::uint64_t& fileCounter) {
  // An empty file has no chunks, so no code is read; restoreItem next expects DATA_END.
  if (bytesLeft == 0) return;
  Net::Code code;
  // Keep-alives are skipped only before the first chunk; between chunks any code but DATA_CHUNK
  // fails the item.
  do socket >> code;
  while (code == Net::PROT_KEEP_ALIVE);
  while (bytesLeft > 0) {
    checkShutdown();
    if (code != Net::PROT_FILE_DATA_CHUNK)
      throw winutil::AgentException(
          "Protocol error.  Expected PROT_FILE_DATA_CHUNK but received 0x" + Net::hex(code),
          WINUTIL_LOCATION);
    std::uint64_t chunkCounter = 0;
    std::uint32_t chunkSize = 0;
    socket >> chunkCounter >> chunkSize;
    // A refused chunk is still read whole, so that the exchange stays in
    // step for the next item.
    if (chunkCounter != fileCounter) {
      receiveChunk(chunkSize, [](const std::uint8_t*, std::size_t) {});
      throw FileRestoreError("Protocol error reading file data.  Expected chunkFileCounter(" +
                             std::to_string(chunkCounter) + ") == fileCounter(" +
                             std::to_string(fileCounter) + ")");
    }
    // Example: with 100 bytes left, a 200-byte chunk is read and dropped, and then the item fails.
    if (chunkSize > bytesLeft) {
      receiveChunk(chunkSize, [](const std::uint8_t*, std::size_t) {});
      throw FileRestoreError("Protocol error reading file data.  Expected Expected bytesLeft(" +
                             std::to_string(bytesLeft) + ") >= chunkSize(" +
                             std::to_string(chunkSize) + ")");
    }
    // The whole chunk is read even when writing it fails, so that the
    // exchange stays in step.
    platform::Code failure = platform::err::Success;
    receiveChunk(chunkSize, [&](const std::uint8_t* data, std::size_t count) {
      // Only the first write error is kept; later slices are still received but not written.
      if (failure == platform::err::Success && !file.write(data, count)) failure = platform::lastError();
    });
    if (failure != platform::err::Success) translateWriteError(path, failure);
    bytesLeft -= chunkSize;
    // Stops without reading another code, leaving the DATA_END after the last chunk for
    // restoreItem. Example: 3 MiB sent as chunks of 2 MiB and 1 MiB leaves 1 MiB, then 0.
    if (bytesLeft == 0) break;
    socket >> code;
  }
}

void FileRestoreRequest::translateWriteError(const bfs::path& path, platform::Code code) {
  std::string text = platform::systemMessage(code);
  // At most two trailing CR or LF characters are dropped, so a message ending in CR LF loses both.
  for (int i = 0; i < 2 && !text.empty() && (text.back() == '\r' || text.back() == '\n'); ++i)
    text.pop_back();
  // An empty system message falls back to the path and the numeric code.
  if (text.empty()) text = "Failed to write " + FileUtil::shownName(path.string()) + " (" + std::to_string(code) + ")";
  throw FileRestoreError(text);
}

void FileRestoreRequest::skipFileData(std::uint64_t /*fileCounter*/) {
  // Reads up to DATA_END whatever came before: other codes, such as keep-alives, are dropped, and
  // each chunk's counter, size and body are read and discarded.
  for (;;) {
    Net::Code code;
    socket >> code;
    if (code == Net::PROT_FILE_DATA_END) return;
    if (code != Net::PROT_FILE_DATA_CHUNK) continue;
    std::uint64_t chunkCounter = 0;
    std::uint32_t chunkSize = 0;
    socket >> chunkCounter >> chunkSize;
    receiveChunk(chunkSize, [](const std::uint8_t*, std::size_t) {});
  }
}

void FileRestoreRequest::setFileTimes(int descriptor, std::uint64_t createTime, std::uint64_t accessTime,
                                      std::uint64_t modifyTime) {
  const platform::Status set = platform::files().setTimes(descriptor, {createTime, accessTime, modifyTime});
  // Failing to set times does not fail the item; it only goes to debug output.
  if (!set) platform::process().debugOutput("Failed to update file times: " + std::to_string(set.code) + "\n");
}

void FileRestoreRequest::applyDirectoryTimes() {
  // Walked again without following a link: a directory swapped for one
  // since its entry is not touched.
  for (const DirectoryTimes& times : directoryTimes) {
    Descriptor directory;
    try {
      // A missing directory or a refused walk leaves the descriptor empty, which produces a
      // warning instead of an error.
      platform::Result<Descriptor> found = drive->directory(times.names, false);
      if (found) directory = std::move(found.value());
    } catch (const restore_path::Refused&) {
    }
    if (directory)
      setFileTimes(directory.get(), times.createTime, times.accessTime, times.modifyTime);
    else
      log(winutil::WARN) << "Unable to set file timestamps for file (" << FileUtil::shownName(times.path.string()) << ")";
  }
  // Cleared so that a later list starts with no queued times.
  directoryTimes.clear();
}

std::string FileRestoreRequest::getStringAttribute(const KeyValueMap& attributes,
                                                   const std::string& key) {
  return getAttribute<StringValue>(attributes, key);
}

template <class V>
auto FileRestoreRequest::getAttribute(const KeyValueMap& attributes, const std::string& key)
    -> decltype(V::value) {
  // The cast also checks the type: a key that holds a different value type counts as missing.
  const auto* value = dynamic_cast<const V*>(attributes.get(key));
  if (!value) throwMissingAttribute(key);
  return value->value;
}

void FileRestoreRequest::throwMissingAttribute(const std::string& key) {
  throw FileRestoreError("Unable to read attribute '" + key + "' from NtfsFileAttributes");
}
