/*
 * Runs one backup request from start to finish. It reads the request fields and answers
 * PROT_BACKUP_BUSY when another backup holds theFilterInterface.backupMutex. It checks the
 * driver's change-tracking key against the server's, which decides whether recorded changes, the
 * server's block digests or neither guide the read. It then sends the volume info, takes the
 * recorded changes and the new key, creates a VSS snapshot and hands over to backupSnapshot, which
 * maps, sends and closes. Every call into the filter's change state runs inside a DrainWindow, and
 * the backup lock is held from the busy check until just before the block transfer.
 */
#include "engine/backup_request.h"

#include "engine/block_sum_manager.h"
#include "net/backup_activity.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/keep_alive.h"
#include "net/server_socket.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "volume/block_map.h"
#include "volume/disk_volume.h"
#include "volume/file_cluster_map.h"
#include "volume/filter_interface.h"
#include "volume/map_bitmap.h"
#include "volume/volume.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"
#include "winutil/vssclient/vss_client.h"
#include "winutil/wide_text.h"
#include "winutil/windows_event_listener.h"

#include <chrono>
#include <iomanip>
#include <vector>

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// The backup's calls into the change-tracking state run while the monitor
// thread is held still.
class DrainWindow {
 public:
  // Waiting on construction and resuming on destruction means the monitor restarts even when the
  // guarded call throws.
  DrainWindow() { theFilterInterface.WaitForDrain(); }
  ~DrainWindow() { theFilterInterface.ResumeMonitor(); }
  // Whether the drain brought in every change the driver had recorded.
  bool complete() const { return theFilterInterface.DrainComplete(); }
  // Not copyable, so no second object can resume the monitor again.
  DrainWindow(const DrainWindow&) = delete;
  DrainWindow& operator=(const DrainWindow&) = delete;
};

}  // namespace

// Paired with end() in the destructor, so the activity counts for exactly the request's lifetime.
BackupRequest::BackupRequest(EncryptedMessage& message)
    : ConnectionRequest(message) {
  BackupActivity::instance().begin();
}

BackupRequest::~BackupRequest() { BackupActivity::instance().end(); }

void BackupRequest::readFields() {
  // The two 32-bit fields after the encryption type are read and discarded; the journal key
  // follows as raw bytes, its length fixed by JournalKey::Bytes.
  std::uint32_t unused = 0;
  message >> incremental >> deviceId >> compressionType >> compressionLevel >> encryptionType >>
      unused >> unused;
  message.read(journalKey.data(), journalKey.size());
}

void BackupRequest::execute() {
  checkShutdown();
  readFields();
  log(winutil::INFO) << "Accepting new backup request for (" << deviceId << ")";

  checkShutdown();
  std::shared_ptr<DiskVolume> volume = DiskVolume::getDiskVolumesWithID(deviceId);
  const std::wstring volumeName = winutil::widen(volume->getRootPath());

  // try_to_lock means a second backup does not wait: it gets PROT_BACKUP_BUSY and ends with an
  // exception. The unique_lock releases the mutex on any early exit.
  std::unique_lock<std::mutex> backupLock(theFilterInterface.backupMutex, std::try_to_lock);
  if (!backupLock.owns_lock()) {
    reply(Net::PROT_BACKUP_BUSY);
    throw winutil::AgentException("Backup cannot be started while another backup is in progress.",
                                  WINUTIL_LOCATION);
  }
  reply(Net::PROT_REQUEST_ACCEPTED);

  // Sets changesTracked, which the next branch reads.
  checkJournalKey(volumeName);
  std::shared_ptr<BlockSumManager> blockSums;
  // Only an incremental backup without tracked changes needs the server's digests; its manager is
  // sized to the volume's block count. Full and change-tracked backups get an empty manager.
  if (incremental != 0 && !changesTracked) {
    blockSums = std::make_shared<BlockSumManager>(volume->getID(), volume->getBlockCount());
    receiveBlockSums(*blockSums);
  } else {
    blockSums = std::make_shared<BlockSumManager>();
  }

  checkShutdown();
  sendVolumeInfo(*volume);
  checkShutdown();

  VssClient vss;
  vss.Initialize(0, std::wstring(), false);
  // Changes and the new key are taken before the snapshot; changes recorded between the take and
  // the snapshot are merged later by addChangesSinceTake.
  std::unique_ptr<MapBitmap> changed = takeChanges(volumeName);
  const JournalKey::Bytes newKey = readNewKey(volumeName);

  winutil::WindowsEventListener events;
  createSnapshot(vss, events, volumeName);
  // On failure the VSS backup is closed as failed. An error from that close is only logged, so the
  // original exception is the one rethrown after the Windows events are logged.
  try {
    backupSnapshot(vss, volumeName, backupLock, *blockSums, std::move(changed), newKey);
  } catch (...) {
    try {
      vss.BackupComplete(false);
    } catch (const std::exception& e) {
      log(winutil::ERROR) << e.what();
    }
    events.logNewEvents();
    throw;
  }
  vss.BackupComplete(true);
}

void BackupRequest::checkJournalKey(const std::wstring& volumeName) {
  JournalKey::Bytes current{};
  bool found = false;
  bool complete = false;
  {
    DrainWindow window;
    found = theFilterInterface.GetChangesKey(volumeName, current);
    complete = window.complete();
  }
  // All three must hold. For example, a key that is found and equal but comes from an incomplete
  // drain gives false and the first warning below.
  changesTracked = found && current == journalKey && complete;
  if (found && current == journalKey && !complete)
    log(winutil::WARN) << "Changes since the last backup could not all be collected.  Forcing "
                          "checksum verification.";
  else if (!found)
    log(winutil::INFO) << "Changes have not been tracked for this device.  Forcing checksum "
                          "verification.";
  else if (!changesTracked)
    log(winutil::INFO) << "Journal key mismatch.  Forcing checksum verification.";
}

void BackupRequest::sendVolumeInfo(Volume& volume) {
  message.clear();
  message << Net::PROT_BACKUP_VOLUME_INFO << batchLimit << volume.getBlockSize()
          << volume.getBlockCount();
  // Only servers at version 0x00010006 or later get the drive letter path.
  if (socket.getServerVersion() >= driveLetterVersion) message << volume.getDriveLetterPath();
  message.send();
}

std::unique_ptr<MapBitmap> BackupRequest::takeChanges(const std::wstring& volumeName) {
  DrainWindow window;
  // A null result starts change tracking for the volume. Changes taken during an incomplete drain
  // are dropped, so a partial set never narrows the read.
  std::unique_ptr<MapBitmap> changed = theFilterInterface.TakeChanges(volumeName, journalKey);
  if (!changed)
    theFilterInterface.StartChangeTracking(volumeName);
  else if (!window.complete())
    dropChanges(changed);
  return changed;
}

void BackupRequest::addChangesSinceTake(const std::wstring& volumeName,
                                        std::unique_ptr<MapBitmap>& changed) {
  std::unique_ptr<MapBitmap> since;
  bool complete = false;
  {
    DrainWindow window;
    since = theFilterInterface.CopyChanges(volumeName);
    complete = window.complete();
  }
  // Both the copy and a complete drain are needed; otherwise the taken map is dropped rather than
  // merged incomplete.
  if (since && complete)
    changed->addAll(since.get());
  else
    dropChanges(changed);
}

void BackupRequest::dropChanges(std::unique_ptr<MapBitmap>& changed) {
  // The server's digests were not asked for: every block in use goes out.
  if (incremental != 0 && changesTracked)
    log(winutil::WARN) << "Changes since the last backup could not all be collected.  Reading "
                          "every block in use.";
  // With the map gone, backupSnapshot skips the merge and sendBlocks gets a null map, so every
  // in-use block is read.
  changed.reset();
}

JournalKey::Bytes BackupRequest::readNewKey(const std::wstring& volumeName) {
  // Without a key for the volume the zeros go out: the next incremental
  // backup then falls back to checksum verification.
  JournalKey::Bytes key{};
  DrainWindow window;
  // The result is ignored: when no key is found, key keeps its zeros.
  theFilterInterface.GetChangesKey(volumeName, key);
  return key;
}

void BackupRequest::createSnapshot(VssClient& vss, winutil::WindowsEventListener& events,
                                   const std::wstring& volumeName) {
  const auto started = std::chrono::system_clock::now();
  try {
    // The keep-alive runs on the socket while CreateSnapshotSet blocks.
    Net::KeepAlive keepAlive(socket);
    vss.CreateSnapshotSet({volumeName}, std::wstring(), {}, {});
    keepAlive.stop();
  } catch (const std::exception& e) {
    log(winutil::ERROR) << e.what();
    events.logNewEvents();
    throw winutil::AgentException("Backup Failed", WINUTIL_LOCATION);
  }
  // 2345 ms logs as "2.345 seconds".
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                            started);
  log(winutil::INFO) << "Created volume shadow copy snapshot in " << std::fixed
                     << std::setprecision(3) << static_cast<double>(elapsed.count()) / 1000.0
                     << " seconds";
}

void BackupRequest::backupSnapshot(VssClient& vss, const std::wstring& volumeName,
                                   std::unique_lock<std::mutex>& backupLock,
                                   BlockSumManager& blockSums, std::unique_ptr<MapBitmap> changed,
                                   const JournalKey::Bytes& newKey) {
  checkShutdown();
  const std::vector<VSS_ID> ids = vss.GetSnapshotIdList();
  // The set was created for one volume, so any other count is an error.
  if (ids.size() != 1)
    throw winutil::AgentException("After taking a disk snapshot, there were " +
                                      std::to_string(ids.size()) + " snapshots found",
                                  WINUTIL_LOCATION);
  VSS_SNAPSHOT_PROP properties;
  vss.GetSnapshotProperties(ids.front(), &properties);
  const std::string device = properties.device;

  checkShutdown();
  platform::OpenFlags sequential;
  sequential.sequential = true;
  // The handle is only checked, and it stays open until the function returns.
  auto handle = platform::storage().openVolume(device, platform::Access::Read,
                                               platform::Share::ReadWrite, sequential);
  if (!handle)
    throw winutil::DiskException("Failed to open device " + device, true, WINUTIL_LOCATION);

  Volume snapshot(winutil::widen(device));
  // The map comes from the snapshot, not from the live volume.
  BlockMap used(snapshot.getBlockCount());
  snapshot.getBlockMap(used);
  // Cleared before the map is sent, so the page and hibernation files are neither listed nor read.
  skipSystemFiles(winutil::widen(device), used);

  checkShutdown();
  sendBlockMap(used);
  checkShutdown();

  // Same size as used. For an incremental backup it starts as a copy of used, and the reader
  // clears bits as blocks go out; for a full backup it stays empty.
  BlockMap unsent(used.getBitCapacity());
  if (incremental != 0) unsent.copyFrom(used);

  if (changed) addChangesSinceTake(volumeName, changed);
  // Another backup can take the lock once this one reaches the block transfer.
  backupLock.unlock();

  // A full backup reads every in-use block, whatever key the server showed;
  // a checksum-verified one reads them all and compares.
  sendBlocks(snapshot, used, unsent, blockSums,
             incremental != 0 && changesTracked ? changed.get() : nullptr);

  // The closing order is the new key, then the map of unsent blocks, then PROT_BACKUP_FINISHED.
  message.clear();
  message << Net::PROT_BACKUP_JOURNAL_KEY;
  message.write(newKey.data(), newKey.size());
  message.send();
  sendBlockMap(unsent);
  sendCode(Net::PROT_BACKUP_FINISHED);
}

void BackupRequest::skipSystemFiles(const std::wstring& device, BlockMap& used) {
  FileClusterMap clusters(device);
  if (clusters.mapFile(L"\\pagefile.sys"))
    log(winutil::INFO) << "Data from the Window's page file (pagefile.sys) is being skipped";
  if (clusters.mapFile(L"\\hiberfil.sys"))
    log(winutil::INFO)
        << "Data from the Window's hibernation (hiberfil.sys) is being skipped";
  // Extents are (start, length) pairs: (1000, 3) clears bits 1000, 1001 and 1002, for both files'
  // extents together.
  for (const auto& run : clusters.getExtents())
    for (std::int64_t c = run.first; c < run.first + run.second; ++c)
      used.clearBit(static_cast<std::uint64_t>(c));
}
