/*
 * Drives whole backup requests end to end. execute runs the request on its own thread after
 * reading the server's encrypted envelope and its request code. Meanwhile the test thread plays
 * the backup server through the peer session. SetUp installs a platform with a fake snapshot
 * service and event log over the fixture's storage. Tests arrange volumes, snapshot devices,
 * writers and failures, then check the server's results, the snapshot calls, the reported
 * component outcomes and the log lines.
 */
#include "backup_fixture.h"

#include "platform/fake/fake_event_log.h"
#include "platform/fake/fake_snapshot.h"
#include "tests/vssclient/vss_fixture.h"
#include "volume/filter_interface.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using backuptest::BackupFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class BackupRequestTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // Set before the platform holding the snapshot service is installed.
    snapshots->requireApartment = false;
    auto p = std::make_unique<platform::Platform>();
    p->storage = storage;
    p->process = std::make_shared<platform::FakeProcess>();
    p->snapshots = snapshots;
    p->eventLog = std::make_shared<platform::FakeEventLog>();
    // Replaces the platform the base SetUp installed. storage is the same object, so volumes added
    // afterwards are seen through this platform.
    platform::install(std::move(p));
  }

  // Runs the request on its own thread while `server` plays the other end;
  // returns the request's error text, "" when it returned.
  std::string execute(const std::function<void()>& server) {
    // Errors are returned as text rather than rethrown, so run.get yields either "" or the failure
    // message.
    auto run = std::async(std::launch::async, [&] {
      try {
        // As the dispatcher does: the envelope the server sent, less the
        // request code.
        connection->expectCode(Net::PROT_ENCRYPTED_MESSAGE);
        message->receive();
        std::uint32_t code = 0;
        *message >> code;
        // Any other request code ends the run with this text without executing the request.
        if (code != Net::PROT_BACKUP) return std::string("not a backup request");
        request->execute();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    // The server side runs on the test thread at the same time; if it finishes first, run.get
    // waits for the request.
    server();
    return run.get();
  }

  // Runs the request while the server asks for a backup of `fields` and
  // reads no further than the volume information.
  std::string executeToVolumeInfo(const peer::BackupFields& fields) {
    return execute([&] {
      EXPECT_EQ(peer::startBackup(*session_, fields), peer::PROT_REQUEST_ACCEPTED);
      peer::Reader info(session_->receive());
      EXPECT_EQ(info.u32(), peer::PROT_BACKUP_VOLUME_INFO);
    });
  }

  bool completed() const {
    // True only for exactly one backupComplete call; no call or two calls both give false.
    return std::count(snapshots->calls.begin(), snapshots->calls.end(), "backupComplete") == 1;
  }
  // A writer with a component on the volume, mounted at C:\, so that the
  // completion reports the backup's outcome for it.
  void addWriterOn(platform::fake::FakeVolume& v) {
    v.mountPoints = {"C:\\"};
    snapshots->writers = {
        vsstest::writer("Files", 1, {vsstest::component("", "Data", true, {"C:\\data"})})};
  }
  // The outcomes the completion reported, one per selected component.
  std::vector<bool> outcomes() const {
    std::vector<bool> out;
    for (const auto& s : snapshots->succeeded) out.push_back(s.second);
    return out;
  }

  std::shared_ptr<platform::fake::FakeSnapshotService> snapshots =
      std::make_shared<platform::fake::FakeSnapshotService>();
};

TEST_F(BackupRequestTest, FullBackupFromTheSnapshotSkipsThePageFile) {
  auto v = makeVolume(32, {0, 1, 2, 3, 4, 5, 9});
  addWriterOn(v);
  storage->addVolume(v);
  platform::fake::FakeFile page;
  page.runs = {{2, 3}};  // clusters 3 and 4
  // The page file is added after the live volume was registered and before the snapshot, so only
  // the snapshot's copy has it. Skipping clusters 3 and 4 therefore shows that the backup reads
  // from the snapshot device.
  v.files["\\pagefile.sys"] = page;
  storage->addSnapshot(platform::fake::FakeSnapshotService::deviceName(1), v);

  peer::BackupFields fields;
  fields.deviceId = backuptest::device;
  peer::BackupResult result;
  const std::string error = execute([&] {
    peer::BackupOptions o;
    o.fields = fields;
    result = peer::backup(*session_, o);
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(result.blockCount, 32u);
  EXPECT_EQ(result.used.setBits(), (std::vector<std::uint64_t>{0, 1, 2, 5, 9}));
  EXPECT_EQ(result.blockNumbers(), (std::vector<std::uint64_t>{0, 1, 2, 5, 9}));
  EXPECT_EQ(result.unsent.bits, "");
  EXPECT_EQ(result.newKey, std::string(56, '\0'));  // no change set yet
  EXPECT_TRUE(completed());
  // The one selected component is reported as succeeded.
  EXPECT_EQ(outcomes(), std::vector<bool>{true});
  EXPECT_THAT(snapshots->volumes, ElementsAre(backuptest::device + "\\"));
  EXPECT_THAT(logged(winutil::INFO),
              Contains("Data from the Window's page file (pagefile.sys) is being skipped"));
  EXPECT_THAT(logged(winutil::INFO),
              Contains("Changes have not been tracked for this device.  Forcing checksum verification."));
}

TEST_F(BackupRequestTest, BitmapPaddingPastTheLastClusterIsNeitherAnnouncedNorRead) {
  // 13 clusters: the volume bitmap's last byte sets its three padding bits.
  auto v = makeVolume(13, {0, 12});
  v.bitmap[1] |= 0xE0;
  storage->addVolume(v);
  storage->addSnapshot(platform::fake::FakeSnapshotService::deviceName(1), v);

  peer::BackupFields fields;
  fields.deviceId = backuptest::device;
  fields.incremental = 1;
  const auto raw = backuptest::clusterBytes(0);
  peer::BackupResult result;
  const std::string error = execute([&] {
    peer::BackupOptions o;
    o.fields = fields;
    // The server's digest for cluster 0 matches its data, so only cluster 12 is sent, and bit 0
    // stays set in the unsent map.
    o.blockSums = {{0, peer::md5(peer::Bytes(raw.begin(), raw.end()))}};
    result = peer::backup(*session_, o);
  });
  EXPECT_EQ(error, "");
  // 0x01 is cluster 0 and 0x10 is cluster 12; the 0xE0 padding bits set above are cleared.
  EXPECT_EQ(result.used.bits, peer::Bytes("\x01\x10", 2));
  EXPECT_EQ(result.blockNumbers(), (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(result.unsent.bits, peer::Bytes("\x01\x00", 2));
  // Neither system file exists: nothing is skipped.
  EXPECT_THAT(logged(winutil::INFO), Not(Contains(HasSubstr("is being skipped"))));
}

TEST_F(BackupRequestTest, SnapshotDeviceThatCannotBeOpenedCompletesTheBackupAsFailed) {
  auto v = makeVolume(16, {1, 2});
  addWriterOn(v);
  storage->addVolume(v);
  peer::BackupFields fields;
  fields.deviceId = backuptest::device;
  const std::string error = executeToVolumeInfo(fields);
  // No snapshot device was added, so opening deviceName(1) fails after the snapshot is taken. The
  // completion still runs and reports the component as failed.
  EXPECT_THAT(error, StartsWith("Failed to open device " +
                                platform::fake::FakeSnapshotService::deviceName(1) + " ("));
  EXPECT_TRUE(completed());
  EXPECT_EQ(outcomes(), std::vector<bool>{false});
}

TEST_F(BackupRequestTest, FailedSnapshotIsBackupFailed) {
  addVolume(16, {1, 2});
  // Makes the doSnapshotSet call fail at its start with this code. The request then fails before
  // any completion call.
  snapshots->async["doSnapshotSet"].start = 0x80042313;
  peer::BackupFields fields;
  fields.deviceId = backuptest::device;
  const std::string error = executeToVolumeInfo(fields);
  EXPECT_THAT(error, StartsWith("Backup Failed ("));
  EXPECT_FALSE(completed());
}

TEST_F(BackupRequestTest, SecondBackupIsBusyWhileTheLockIsHeld) {
  addVolume(16, {1, 2});
  // The lock is held on the test thread for the whole test. The request finds the backup mutex
  // taken, answers busy, and makes no snapshot call.
  std::lock_guard<std::mutex> other(theFilterInterface.backupMutex);
  peer::BackupFields fields;
  fields.deviceId = backuptest::device;
  const std::string error =
      execute([&] { EXPECT_EQ(peer::startBackup(*session_, fields), peer::PROT_BACKUP_BUSY); });
  EXPECT_THAT(error,
              StartsWith("Backup cannot be started while another backup is in progress. ("));
  EXPECT_TRUE(snapshots->calls.empty());
}

}  // namespace
