/*
 * Runs VssClient against the fixture's scripted snapshot service. The service records each call by
 * name and lets tests set per-call results, asynchronous statuses, wait results and writer states.
 * Client adds one selectable writer component whose file lies under %SystemRoot% on C:, plus a
 * snapshot() helper that initializes the client and snapshots volume C. Service failures are read
 * through vssFailure as the sentence a VssException carries, while guarded calls fail with
 * AgentException. Trace text is checked by slicing the fake process's debug lines from a recorded
 * position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/vssclient/vss_failure.h"
#include "tests/vssclient/vss_fixture.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/function_tracer.h"
#include "winutil/vssclient/vss_client.h"
#include "winutil/wide_text.h"

namespace {

namespace snap = platform::snap;
using vsstest::component;
using vsstest::vssFailure;
using vsstest::writer;

class Client : public vsstest::VssFixture {
 protected:
  void SetUp() override {
    VssFixture::SetUp();
    // %SystemRoot% expands to C:\\Windows in the fixture's environment, so this component lies on
    // volume C and is selected for the snapshot.
    service->writers = {writer("Files", 1, {component("", "Data", true, {"%SystemRoot%\\data"})})};
  }

  // Initialize and CreateSnapshotSet over volume C.
  void snapshot(VssClient& client) {
    client.Initialize(0, L"", false);
    client.CreateSnapshotSet({winutil::widen(vsstest::volumeC)}, L"", {}, {});
  }

  // True when the service saw a call of this name at any point so far.
  bool called(const std::string& name) const {
    return std::find(service->calls.begin(), service->calls.end(), name) != service->calls.end();
  }
};

TEST_F(Client, SnapshotOfOneVolumeAndItsCompletion) {
  {
    VssClient client;
    // The list is empty before any snapshot set is made.
    EXPECT_TRUE(client.GetSnapshotIdList().empty());
    snapshot(client);
    auto ids = client.GetSnapshotIdList();
    ASSERT_EQ(ids.size(), 1u);
    VSS_SNAPSHOT_PROP prop;
    client.GetSnapshotProperties(ids[0], &prop);
    EXPECT_EQ(prop.device, platform::fake::FakeSnapshotService::deviceName(1));
    EXPECT_EQ(prop.originalVolume, vsstest::volumeC);
    ASSERT_EQ(service->added.size(), 1u);
    EXPECT_EQ(service->added[0].name, "Data");
    // The added component carries the instance id that the writer helper derives from number 1.
    EXPECT_TRUE(service->added[0].instance == vsstest::guid(0x1D570001));

    client.BackupComplete(false);
    ASSERT_EQ(service->succeeded.size(), 1u);
    EXPECT_FALSE(service->succeeded[0].second);
    EXPECT_TRUE(called("backupComplete"));
    EXPECT_FALSE(called("saveAsXml"));  // no document file named
    // The session is held as long as the client lives; destroying the client releases it once, and
    // freeing the writer metadata is the last call.
    EXPECT_EQ(service->sessionsReleased, 0);
  }
  EXPECT_EQ(service->sessionsReleased, 1);
  EXPECT_EQ(service->calls.back(), "freeWriterMetadata");
}

TEST_F(Client, CompletionBeforeTheSnapshotOnlyTraces) {
  VssClient client;
  client.Initialize(0, L"", false);
  // No snapshot set exists, so neither success marking nor completion reaches the service.
  client.BackupComplete(true);
  EXPECT_FALSE(called("setBackupSucceeded"));
  EXPECT_FALSE(called("backupComplete"));
}

TEST_F(Client, SessionOutsideTheApartmentFailsAsAGuardedCall) {
  // Outside the apartment the session cannot be created, and the failure arrives as the guarded
  // COM call's AgentException, not as a VssException.
  process->leaveApartment();
  VssClient client;
  try {
    client.Initialize(0, L"", false);
    FAIL();
  } catch (const winutil::VssException&) {
    FAIL() << "not a service failure";
  } catch (const winutil::AgentException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("COM call CreateVssBackupComponents(&m_pVssObject) failed (0x800401f0): ", 0), 0u)
        << e.what();
  }
  // Re-entering lets TearDown leave the apartment as usual.
  process->enterApartment();
}

TEST_F(Client, FailingCallRaisesTheOperationText) {
  // A synchronous failure of AddToSnapshotSet raises the kind 0 sentence, which quotes the call
  // expression.
  service->results["addToSnapshotSet"] = 0x8004230C;
  VssClient client;
  EXPECT_EQ(vssFailure([&] { snapshot(client); }),
            "An error occured while executing VSS operation 'm_pVssObject->AddToSnapshotSet((LPWSTR)volume.c_str(), "
            "GUID_NULL, &SnapshotID)'.  VSS_E_VOLUME_NOT_SUPPORTED - The specified volume is not NTFS, has "
            "insufficient free space, or the operation is not supported.");
}

TEST_F(Client, OperationEndingInFailureRaisesTheAsynchronousText) {
  // The first status is pending and the next is a failure code, so PrepareForBackup fails
  // asynchronously and the snapshot is never attempted.
  service->async["prepareForBackup"].statuses = {snap::AsyncPending, 0x80042313};
  VssClient client;
  const std::string e = vssFailure([&] { snapshot(client); });
  EXPECT_EQ(e.rfind("An error occurred during the asynchronous execution of VSS operation "
                    "'VssClient::PrepareForBackup'.  VSS_E_FLUSH_WRITES_TIMEOUT - ",
                    0),
            0u)
      << e;
  EXPECT_FALSE(called("doSnapshotSet"));
}

TEST_F(Client, TimeOutPollsTheBudgetThenCancels) {
  // A budget of 2 with a status that never leaves pending forces the time-out path.
  theAgentOptions->vssTimeout = 2;
  service->async["doSnapshotSet"].statuses = {snap::AsyncPending};
  VssClient client;
  EXPECT_EQ(vssFailure([&] { snapshot(client); })
                .rfind("Volume Shadow Copy timed out while executing 'VssClient::DoSnapshotSet'.", 0),
            0u);
  EXPECT_EQ(service->queries["doSnapshotSet"], 21);  // 20 polls and the final query
  EXPECT_EQ(service->cancels["doSnapshotSet"], 1);
  client.BackupComplete(false);  // the set was not done: nothing to complete
  EXPECT_FALSE(called("backupComplete"));
}

TEST_F(Client, ZeroBudgetWaitsWithoutLimitThenTakesTheOperationsStatus) {
  // A zero budget makes one wait instead of polling.
  theAgentOptions->vssTimeout = 0;
  // The wait itself succeeds, but the operation failed: that failure is raised.
  service->async["doSnapshotSet"].statuses = {snap::AsyncPending, 0x80042314};
  {
    VssClient client;
    const std::string e = vssFailure([&] { snapshot(client); });
    EXPECT_EQ(e.rfind("An error occurred during the asynchronous execution of VSS operation "
                      "'VssClient::DoSnapshotSet'.  VSS_E_HOLD_WRITES_TIMEOUT - ",
                      0),
              0u)
        << e;
  }
  EXPECT_EQ(service->waits["doSnapshotSet"], 1);
  EXPECT_EQ(service->queries["doSnapshotSet"], 1);  // only the status after the wait
  EXPECT_EQ(service->cancels["doSnapshotSet"], 0);

  // A wait that fails raises its own result.
  service->async["doSnapshotSet"].statuses = {snap::AsyncFinished};
  service->async["prepareForBackup"].waitResult = 0x80042318;
  {
    VssClient client;
    const std::string e = vssFailure([&] { snapshot(client); });
    EXPECT_NE(e.find("'VssClient::PrepareForBackup'.  VSS_E_WRITER_INFRASTRUCTURE"), std::string::npos) << e;
  }

  // With both scripted failures removed the whole snapshot succeeds.
  service->async["prepareForBackup"].waitResult = snap::Ok;
  VssClient client;
  EXPECT_NO_THROW(snapshot(client));
}

TEST_F(Client, FailedSelectedWriterIsOnlyWarned) {
  // State 8 reads as VSS_WS_FAILED_AT_PREPARE_SNAPSHOT; with a failure code set on this selected
  // writer, the client logs a warning and still makes the set.
  service->writers[0].states["PrepareForBackup"] = 8;
  service->writers[0].failure = 0x800423F4;
  auto other = writer("Elsewhere", 2, {component("", "Logs", true, {"D:\\logs"})});
  other.states["DoSnapshotSet"] = 9;  // excluded (its files are on D:), so never reported
  service->writers.push_back(other);
  auto waiting = writer("Waiting", 3, {component("", "Db", true, {"C:\\db"})});
  // This writer's file is on C:, so it is selected too, yet it draws no warning.
  waiting.states["PrepareForBackup"] = 5;
  service->writers.push_back(waiting);

  VssClient client;
  snapshot(client);
  EXPECT_EQ(client.GetSnapshotIdList().size(), 1u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Selected writer 'Files' is in failed state"});
}

// The lines traced since `from`, each without its "[[...]] " prefix.
std::vector<std::string> tracedTexts(const platform::FakeProcess& process, std::size_t from) {
  std::vector<std::string> out;
  const auto lines = process.debugLines();
  // Each line is expected to hold the "]] " marker; the text starts three characters after it.
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].substr(lines[i].find("]] ") + 3));
  return out;
}

bool traced(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(Client, QueryDocumentAndPropertyTraces) {
  FunctionTracer::EnableTracingMode();
  VssClient client;
  client.Initialize(0, L"", false);

  // No snapshot on the machine: the no-snapshots line only for the query of every set.
  std::size_t from = process->debugLines().size();
  client.QuerySnapshotSet(VSS_ID{});
  EXPECT_TRUE(traced(tracedTexts(*process, from), "\nThere are no shadow copies in the system\n\n"));
  from = process->debugLines().size();
  // A specific id draws no such line even when nothing matches it.
  client.QuerySnapshotSet(vsstest::guid(0x5E7));
  EXPECT_FALSE(traced(tracedTexts(*process, from), "\nThere are no shadow copies in the system\n\n"));

  // A named document file receives the backup-components document.
  const std::string document = ::testing::TempDir() + "vss_client_document.xml";
  // The file is removed first, so the size check reads only what CreateSnapshotSet writes.
  std::remove(document.c_str());
  client.CreateSnapshotSet({winutil::widen(vsstest::volumeC)}, winutil::widen(document), {}, {});
  std::ifstream in(document, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fake's document text plus its null, at two bytes per character, as WriteFile writes it.
  EXPECT_EQ(bytes.size(), 2 * (std::string("<BackupComponents/>").size() + 1));
  std::remove(document.c_str());

  VSS_SNAPSHOT_PROP prop;
  prop.originalVolume = vsstest::volumeC;
  prop.exposedName = "\\\\host\\share";
  prop.exposedPath = "sub";
  prop.attributes = snap::attr::ExposedRemotely | snap::attr::NoAutoRelease | snap::attr::Persistent |
                    snap::attr::Differential | snap::attr::Transportable;
  from = process->debugLines().size();
  client.PrintSnapshotProperties(prop);
  const auto texts = tracedTexts(*process, from);
  // The original volume is followed by its display name in brackets.
  EXPECT_TRUE(traced(texts, "   - Original Volume name: " + vsstest::volumeC + " [C:\\]\n"));
  EXPECT_TRUE(traced(texts, "   - Exposed remotely as \\\\host\\share\n"));
  EXPECT_TRUE(traced(texts, "   - Path exposed: sub\n"));
  // Transportable is listed first, and ExposedRemotely does not appear in the attributes line.
  EXPECT_TRUE(traced(texts, "   - Attributes:  Transportable No_Auto_Release Persistent Differential\n"));

  // With both exposure bits set, the locally-exposed line wins and no path line appears; without
  // NoAutoRelease the attributes read Auto_Release.
  prop.attributes = snap::attr::ExposedLocally | snap::attr::ExposedRemotely;
  from = process->debugLines().size();
  client.PrintSnapshotProperties(prop);
  const auto local = tracedTexts(*process, from);
  EXPECT_TRUE(traced(local, "   - Exposed locally as: \\\\host\\share\n"));
  EXPECT_FALSE(traced(local, "   - Path exposed: sub\n"));
  EXPECT_TRUE(traced(local, "   - Attributes:  Auto_Release\n"));
}

TEST_F(Client, WriterStateNames) {
  VssClient client;
  EXPECT_EQ(client.GetStringFromWriterStatus(1), L"VSS_WS_STABLE");
  EXPECT_EQ(client.GetStringFromWriterStatus(8), L"VSS_WS_FAILED_AT_PREPARE_SNAPSHOT");
  EXPECT_EQ(client.GetStringFromWriterStatus(14), L"VSS_WS_FAILED_AT_POST_RESTORE");
  // 0 and 15 fall outside the named states and read Undefined.
  EXPECT_EQ(client.GetStringFromWriterStatus(0), L"Undefined");
  EXPECT_EQ(client.GetStringFromWriterStatus(15), L"Undefined");
}

}  // namespace
