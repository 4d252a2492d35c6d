// The snapshot service over a machine root, driven through the client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "tests/platform/machine_fixture.h"
#include "tests/vssclient/vss_failure.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/vss_client.h"
#include "winutil/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vsstest::vssFailure;

// 24 MiB into the 32 MiB volume.
constexpr std::uint64_t markerBase = 24u << 20;  // free space of the fresh volume
// One 4 KiB marker slot per write, so marker i sits at markerBase + i * 4096.
constexpr std::size_t markerSpacing = 4096;

class MachineSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    m.km({"disk", "add", "0", "--size", "40M"});
    m.km({"disk", "mbr", "0", "7:2048:65536"});
    m.km({"vol", "format", "0:0", "ntfs"});
    m.km({"vol", "mount", "0:0", "C:\\"});
    // The Linux platform must be installed, and the apartment entered, before any storage or VSS
    // call; TearDown undoes both in reverse order.
    platform::install(platform::makeLinuxPlatform());
    platform::process().enterApartment();
    // The volume name of C:, with its trailing backslash.
    volume = platform::storage().volumeAt("C:\\").value();
  }
  void TearDown() override {
    platform::process().leaveApartment();
    platform::install(nullptr);
  }

  // Snapshots the one volume and returns the first snapshot's device. The client must stay alive
  // while the device is read, because the snapshot is released with the session.
  std::string deviceOf(VssClient& client) {
    client.Initialize(0, L"", false);
    client.CreateSnapshotSet({winutil::widen(volume)}, L"", {}, {});
    auto ids = client.GetSnapshotIdList();
    VSS_SNAPSHOT_PROP prop;
    client.GetSnapshotProperties(ids.at(0), &prop);
    return prop.device;
  }

  // Every byte of a volume or snapshot device.
  std::vector<std::uint8_t> readAll(const std::string& device) {
    auto v = platform::storage().openVolume(device, platform::Access::Read, platform::Share::ReadWrite, {});
    if (!v) {
      ADD_FAILURE() << "cannot open " << device << ": " << v.error();
      return {};
    }
    // The buffer is sized to the device length and filled by a single read.
    std::vector<std::uint8_t> all(static_cast<std::size_t>((*v)->length().value()));
    auto got = (*v)->read(all.data(), all.size());
    EXPECT_TRUE(got.ok()) << device << ": " << got.error();
    return all;
  }
  // The live device name is the volume name without its trailing backslash.
  std::string liveDevice() const { return volume.substr(0, volume.size() - 1); }
  fs::path areaOf(const std::string& device, const char* ext) {
    // Side files are named after the device's last path segment plus the given extension.
    return m.path / "snapshots" / (device.substr(device.rfind('\\') + 1) + ext);
  }

  testing_machine::MachineRoot m;
  std::string volume;
};

TEST_F(MachineSnapshot, CopyIsPointInTimeAgainstConcurrentWrites) {
  // Markers go to rising offsets, one kmachine write each: a copy that is not
  // taken under the write lock could hold a later marker without an earlier one.
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      const fs::path file = m.path / ("marker" + std::to_string(i % 2));
      // Each marker is "MARK" and the index in eight zero-padded digits.
      std::ofstream(file, std::ios::binary) << "MARK" << std::setw(8) << std::setfill('0') << i;
      m.km({"kv", "write", volume, std::to_string(markerBase + i * markerSpacing), file.string()});
      ++written;
    }
  });
  while (written < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string device;
  std::vector<std::uint8_t> copy;
  {
    VssClient client;
    device = deviceOf(client);
    const int atCopy = written;
    while (written < atCopy + 5 && written < 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writer.join();

    copy = readAll(device);
    // 65536 sectors of 512 bytes: the whole 32 MiB partition.
    EXPECT_EQ(copy.size(), 65536u * 512u);
    // Only the chunks written since are kept aside.
    struct stat st {};
    ASSERT_EQ(::stat(areaOf(device, ".diff").c_str(), &st), 0);
    // st_blocks counts 512-byte units; the diff area must allocate under 4 MiB, an eighth of the
    // volume.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512u, copy.size() / 8);
    EXPECT_NE(m.km({"vss", "list"}).find(device), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(areaOf(device, ".map")));  // released with the session
  EXPECT_FALSE(fs::exists(areaOf(device, ".diff")));
  EXPECT_EQ(m.km({"vss", "list"}), "");

  int present = 0;
  bool gap = false;
  for (int i = 0; i < written; ++i) {
    const std::size_t at = markerBase + i * markerSpacing;
    // The size check keeps the 4-byte read inside the copy.
    const bool has = copy.size() >= at + 4 && std::string(copy.begin() + at, copy.begin() + at + 4) == "MARK";
    // Once one marker is missing, any later marker found in the copy means the copy mixed two
    // moments.
    if (has && gap) ADD_FAILURE() << "marker " << i << " is in the copy but an earlier one is not";
    if (has) ++present;
    else gap = true;
  }
  EXPECT_GE(present, 5);
  // Fewer than all written: the markers after the snapshot must be absent.
  EXPECT_LT(present, written.load());
}

TEST_F(MachineSnapshot, WritersAndFaultsFromTheMachine) {
  m.km({"vss", "writer", "add", "Db", "--state", "PrepareForBackup=7"});
  // A selectable component on C: becomes an explicitly included candidate, as the checks below
  // expect.
  m.km({"vss", "writer", "component", "Db", "Main", "--selectable", "--file", "C:\\db|*.mdf"});
  {
    VssClient client;
    const std::string device = deviceOf(client);
    // The copy opens like a volume and reads as NTFS.
    auto opened = platform::storage().openVolume(device, platform::Access::Read, platform::Share::ReadWrite, {});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE((*opened)->ntfsGeometry().ok());
    ASSERT_EQ(client.writers().size(), 1u);
    EXPECT_TRUE(client.writers()[0].components[0].isExplicitlyIncluded);
    EXPECT_EQ(client.writers()[0].components[0].affectedVolumes, std::vector<std::wstring>{winutil::widen(volume)});
    // Completes the backup while the client is still alive, before the scope ends and the session
    // is released.
    client.BackupComplete(true);
  }
  m.km({"vss", "fault", "DoSnapshotSet", "fail", "0x80042313"});
  VssClient client;
  const std::string e = vssFailure([&] { deviceOf(client); });
  // The injected HRESULT shows up by its VSS name in the asynchronous-operation message.
  EXPECT_EQ(e.rfind("An error occurred during the asynchronous execution of VSS operation "
                    "'VssClient::DoSnapshotSet'.  VSS_E_FLUSH_WRITES_TIMEOUT",
                    0),
            0u)
      << e;
  // A failed snapshot set leaves no snapshot behind.
  EXPECT_EQ(m.km({"vss", "list"}), "");
}

TEST_F(MachineSnapshot, FileCopiedOntoTheVolumeLeavesTheSnapshotAsItWas) {
  const fs::path file = m.path / "file";
  std::ofstream(file, std::ios::binary) << std::string(300000, 'f');
  VssClient client;
  const std::string device = deviceOf(client);
  const auto before = readAll(device);
  // Right after creation, the snapshot and the live volume read the same.
  EXPECT_EQ(readAll(liveDevice()), before);
  m.km({"vol", "put", "C:\\", file.string(), "\\file.bin"});
  EXPECT_NE(readAll(liveDevice()), before);
  // The write changed the live volume, yet the snapshot still reads as it did before.
  EXPECT_EQ(readAll(device), before);
}

TEST_F(MachineSnapshot, AFailureToKeepOldBytesFailsTheSnapshotNotTheWrite) {
  const fs::path file = m.path / "bytes";
  std::ofstream(file, std::ios::binary) << std::string(4096, 'w');
  VssClient client;
  const std::string device = deviceOf(client);
  // Fails the next preservation of old bytes for this snapshot with 1117, once.
  m.km({"fault", "add", device, "preserve", "1117", "1"});
  m.km({"kv", "write", volume, std::to_string(markerBase), file.string()});
  const auto live = readAll(liveDevice());
  // The write itself still lands on the live volume.
  EXPECT_EQ(std::string(live.begin() + markerBase, live.begin() + markerBase + 4096), std::string(4096, 'w'));
  // A backup reading the snapshot fails instead of reading wrong bytes.
  auto opened = platform::storage().openVolume(device, platform::Access::Read, platform::Share::ReadWrite, {});
  ASSERT_TRUE(opened.ok());
  std::vector<std::uint8_t> sector(512);
  EXPECT_EQ((*opened)->read(sector.data(), sector.size()).error(), platform::err::DeviceRemoved);
  // The fault is used up: the next snapshot keeps its bytes.
  VssClient again;
  const std::string next = deviceOf(again);
  const auto before = readAll(next);
  m.km({"kv", "write", volume, std::to_string(markerBase + 8192), file.string()});
  // The second snapshot keeps its old bytes despite the later write.
  EXPECT_EQ(readAll(next), before);
  // The snapshot driver told once that it aborted the snapshot.
  const std::string events = m.km({"evt", "list"});
  EXPECT_NE(events.find(" ERROR VOLSNAP 0x14 | " + volume + "\n"), std::string::npos) << events;
  // find and rfind give the same position only when VOLSNAP occurs exactly once.
  EXPECT_EQ(events.find("VOLSNAP"), events.rfind("VOLSNAP")) << events;
}

TEST_F(MachineSnapshot, OperationThatNeverEndsTimesOutAndIsLogged) {
  theAgentOptions = std::make_shared<AgentOptions>(m.path.string());
  theAgentOptions->vssTimeout = 1;
  // PrepareForBackup never returns, while GatherWriterMetadata is only slowed. The error must name
  // the hung step.
  m.km({"vss", "fault", "PrepareForBackup", "hang"});
  m.km({"vss", "fault", "GatherWriterMetadata", "delay", "200ms"});
  VssClient client;
  const std::string e = vssFailure([&] { deviceOf(client); });
  EXPECT_EQ(e.rfind("Volume Shadow Copy timed out while executing 'VssClient::PrepareForBackup'.", 0), 0u) << e;
  // The global options are reset so that later tests run with the defaults.
  theAgentOptions.reset();

  // Faults are cleared, so the next client gets a snapshot and only BackupComplete fails.
  m.km({"vss", "fault", "clear"});
  m.km({"vss", "fault", "BackupComplete", "fail", "0x80042319"});
  VssClient failing;
  deviceOf(failing);
  EXPECT_THROW(failing.BackupComplete(true), winutil::VssException);
  const std::string events = m.km({"evt", "list"});
  EXPECT_NE(events.find("BackupComplete"), std::string::npos) << events;
}

TEST_F(MachineSnapshot, VolumeOutsideTheMachineIsNotFound) {
  VssClient client;
  client.Initialize(0, L"", false);
  try {
    client.CreateSnapshotSet({L"\\\\?\\Volume{00000000-1111-2222-3333-444444444444}\\"}, L"", {}, {});
    FAIL();
  } catch (const winutil::AgentException& e) {
    // The display name of an unknown volume fails first.
    EXPECT_NE(std::string(e.what()).find("GetVolumePathNamesForVolumeNameW"), std::string::npos) << e.what();
  }
}

}  // namespace
