// PROT_BACKUP: backs up one volume, block by block, from a snapshot: the
// one-backup-at-a-time lock, the change-tracking key check, the choice
// between a full, a change-tracked and a checksum-verified read, the
// snapshot, the maps of in-use blocks, the block transfer and the closing
// messages.
#pragma once

#include "engine/connection_request.h"
#include "volume/journal_key.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class BlockMap;
class BlockSumManager;
class MapBitmap;
class Volume;
class VssClient;

namespace winutil {
class WindowsEventListener;
}

class BackupRequest : public ConnectionRequest {
 public:
  static constexpr std::uint32_t batchLimit = 256;
  static constexpr std::uint32_t driveLetterVersion = 0x00010006;

  // Counts the backup as running for the object's whole life.
  explicit BackupRequest(EncryptedMessage& message);
  ~BackupRequest() override;

  void execute() override;

  // The block-sum exchange: the server's digests of its previous copy.
  void receiveBlockSums(BlockSumManager& sums);
  // PROT_BLOCK_MAP with the map's appended bits, then their digest, encrypted.
  void sendBlockMap(const BlockMap& map);
  // The block transfer through the reader, compressor, encryptor and sender
  // threads; returns only when every block was sent.
  void sendBlocks(Volume& volume, BlockMap& used, BlockMap& unsent, BlockSumManager& blockSums,
                  MapBitmap* changed);

 private:
  friend struct BackupRequestProbe;

  void readFields();
  // Step of the key check: whether the driver tracks the volume under journalKey.
  void checkJournalKey(const std::wstring& volumeName);
  void sendVolumeInfo(Volume& volume);
  std::unique_ptr<MapBitmap> takeChanges(const std::wstring& volumeName);
  // The changes recorded since the take, up to the snapshot; without them
  // the taken ones are dropped and every block in use is read.
  void addChangesSinceTake(const std::wstring& volumeName, std::unique_ptr<MapBitmap>& changed);
  void dropChanges(std::unique_ptr<MapBitmap>& changed);
  JournalKey::Bytes readNewKey(const std::wstring& volumeName);
  void createSnapshot(VssClient& vss, winutil::WindowsEventListener& events,
                      const std::wstring& volumeName);
  // Everything that reads the snapshot, up to the closing messages.
  void backupSnapshot(VssClient& vss, const std::wstring& volumeName,
                      std::unique_lock<std::mutex>& backupLock,
                      BlockSumManager& blockSums, std::unique_ptr<MapBitmap> changed,
                      const JournalKey::Bytes& newKey);
  // Clears the page file's and hibernation file's clusters in `used`.
  void skipSystemFiles(const std::wstring& device, BlockMap& used);

  std::uint32_t incremental = 0;
  std::string deviceId;
  std::uint32_t compressionType = 0;
  std::uint32_t compressionLevel = 0;
  std::uint32_t encryptionType = 0;
  JournalKey::Bytes journalKey{};
  bool changesTracked = false;
};
