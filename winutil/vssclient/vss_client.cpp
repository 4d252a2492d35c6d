/*
 * Drives one snapshot backup through the platform snapshot session held in m_pVssObject.
 * Initialize must run first. CreateSnapshotSet then gathers writer metadata into m_writers,
 * selects components, starts a set, adds the volumes, prepares, creates the snapshots and lists
 * them. BackupComplete later marks the explicitly included components and finishes the backup.
 * Each asynchronous step goes through runAsync and WaitAndCheckForAsyncOperation, which poll
 * within the agent's timeout, and failed calls raise winutil::VssException through checkVssCall,
 * or winutil::AgentException for session creation. m_snapshotSetDone and m_metadataGathered record
 * how far the sequence got, for BackupComplete and the destructor.
 */
#include "winutil/vssclient/vss_client.h"

#include <chrono>

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"
#include "winutil/vssclient/function_tracer.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/wide_text.h"

namespace snap = platform::snap;

namespace {

// Used when no agent options exist: 1200 seconds, which is 20 minutes.
constexpr std::uint32_t defaultVssTimeoutSeconds = 1200;
constexpr std::uint32_t pollMilliseconds = 100;

// Example: a vssTimeout of 1200 gives 1,200,000 ms, and a vssTimeout of 0 gives 0, which selects
// an unbounded wait. The product is unsigned 32-bit, so values above 4294967 seconds wrap.
std::uint32_t waitBudgetMilliseconds() {
  std::uint32_t seconds =
      theAgentOptions ? static_cast<std::uint32_t>(theAgentOptions->vssTimeout) : defaultVssTimeoutSeconds;
  return seconds * 1000u;
}

}  // namespace

VssClient::VssClient() = default;

VssClient::~VssClient() {
  // Writer metadata is freed only once GatherWriterMetadata's step has succeeded, so a client that
  // stopped earlier frees nothing.
  if (m_metadataGathered && m_pVssObject) m_pVssObject->freeWriterMetadata();
}

void VssClient::Initialize(unsigned long, const std::wstring& xmlDoc, bool) {
  VSS_TRACER(L"VssClient::Initialize");
  VSS_CHECK_COM(L"CreateVssBackupComponents(&m_pVssObject)",
                platform::snapshots().createSession(m_pVssObject));
  // A success that leaves no session is reported as snap::Unexpected through the same check
  // instead of passing silently.
  if (!m_pVssObject) VSS_CHECK_COM(L"CreateVssBackupComponents(&m_pVssObject)", snap::Unexpected);
  // An empty document passes std::nullopt; otherwise the narrowed document text is passed in.
  if (!xmlDoc.empty()) {
    winutil::checkVssCall(m_pVssObject->initializeForBackup(winutil::narrow(xmlDoc)),
                          "m_pVssObject->InitializeForBackup(CComBSTR(xmlDoc.c_str()))");
  } else {
    winutil::checkVssCall(m_pVssObject->initializeForBackup(std::nullopt),
                          "m_pVssObject->InitializeForBackup()");
  }
  winutil::checkVssCall(m_pVssObject->setBackupState(true, true, snap::BackupType::Full, false),
                        "m_pVssObject->SetBackupState(true, true, VSS_BT_FULL, false)");
}

// With a zero budget the call blocks in wait. Otherwise it sleeps 100 ms before each status query
// and stops once the status is no longer pending or the budget is spent. The decrement saturates
// at 0, so a 250 ms budget allows three polls (150, 50, then 0 left). A failing query throws at
// once.
void VssClient::WaitAndCheckForAsyncOperation(snap::AsyncOp& async, const std::wstring& name) {
  VSS_TRACER(L"VssClient::WaitAndCheckForAsyncOperation");
  ft.WriteLine(L"(Waiting for the asynchronous operation to finish...)");
  const std::string operation = winutil::narrow(name);
  std::uint32_t budget = waitBudgetMilliseconds();
  snap::Hr result = snap::Ok;
  if (budget == 0) {
    result = async.wait();
    // The wait's own result only says whether waiting worked; the
    // operation's outcome is its status.
    if (!snap::failed(result)) winutil::checkVssCall(async.queryStatus(result), operation);
  } else {
    snap::Hr status = snap::AsyncPending;
    while (budget != 0 && status == snap::AsyncPending) {
      platform::process().sleepFor(std::chrono::milliseconds(pollMilliseconds));
      budget = budget > pollMilliseconds ? budget - pollMilliseconds : 0;
      winutil::checkVssCall(async.queryStatus(status), operation);
    }
    winutil::checkVssCall(async.queryStatus(result), operation);
    // Still pending after the last poll: the operation is cancelled first, then the timeout error
    // is raised, and that error text carries no code.
    if (result == snap::AsyncPending) {
      async.cancel();
      throw winutil::VssException(winutil::vssErrorText(winutil::VssTimedOut, result, operation));
    }
  }
  // Reached by both modes: a failed wait or a failed final status becomes the asynchronous-failure
  // error.
  if (snap::failed(result))
    throw winutil::VssException(winutil::vssErrorText(winutil::VssAsyncFailed, result, operation));
}

template <class Start>
void VssClient::runAsync(Start start, const char* operation, const std::wstring& waitName) {
  std::unique_ptr<snap::AsyncOp> async;
  snap::Hr hr = start(async);
  // A start that reports snap::Ok without an operation object is checked as snap::Unexpected
  // instead of passing with a null operation.
  winutil::checkVssCall(hr != snap::Ok || async ? hr : snap::Unexpected, operation);
  WaitAndCheckForAsyncOperation(*async, waitName);
}

// Metadata is gathered before selection, and the set is started before volumes are added. The
// final query uses m_latestSnapshotSetID, so only this set's snapshots are listed.
void VssClient::CreateSnapshotSet(const std::vector<std::wstring>& volumeList,
                                  const std::wstring& outXmlFile,
                                  const std::vector<std::wstring>& excludedWriterAndComponentList,
                                  const std::vector<std::wstring>& includedWriterAndComponentList) {
  VSS_TRACER(L"VssClient::CreateSnapshotSet");
  GatherWriterMetadata();
  SelectComponentsForBackup(volumeList, excludedWriterAndComponentList, includedWriterAndComponentList);
  winutil::checkVssCall(m_pVssObject->startSnapshotSet(m_latestSnapshotSetID),
                        "m_pVssObject->StartSnapshotSet(&m_latestSnapshotSetID)");
  ft.WriteLine(L"Creating shadow set %s ...", guidText(m_latestSnapshotSetID).c_str());
  AddToSnapshotSet(volumeList);
  PrepareForBackup();
  DoSnapshotSet();
  if (!outXmlFile.empty()) SaveBackupComponentsDocument(outXmlFile);
  ft.WriteLine(L"\nList of created shadow copies: \n");
  QuerySnapshotSet(m_latestSnapshotSetID);
}

void VssClient::AddToSnapshotSet(const std::vector<std::wstring>& volumeList) {
  VSS_TRACER(L"VssClient::AddToSnapshotSet");
  // m_volumes is replaced but snapshot IDs are appended, so a second call adds to the earlier
  // list; the IDs keep the volumes' order.
  m_volumes = volumeList;
  for (const auto& volume : volumeList) {
    ft.WriteLine(L"- Adding volume %s [%s] to the shadow set...", volume.c_str(),
                 GetDisplayNameForVolume(volume).c_str());
    VSS_ID snapshotId;
    winutil::checkVssCall(m_pVssObject->addToSnapshotSet(winutil::narrow(volume), VSS_ID{}, snapshotId),
                          "m_pVssObject->AddToSnapshotSet((LPWSTR)volume.c_str(), GUID_NULL, &SnapshotID)");
    m_snapshotIds.push_back(snapshotId);
  }
}

void VssClient::PrepareForBackup() {
  VSS_TRACER(L"VssClient::PrepareForBackup");
  ft.WriteLine(L"Preparing for backup ... ");
  runAsync([&](auto& async) { return m_pVssObject->prepareForBackup(async); },
           "m_pVssObject->PrepareForBackup(&pAsync)", L"VssClient::PrepareForBackup");
  CheckSelectedWriterStatus();
}

void VssClient::DoSnapshotSet() {
  VSS_TRACER(L"VssClient::DoSnapshotSet");
  ft.WriteLine(L"Creating the shadow (DoSnapshotSet) ... ");
  runAsync([&](auto& async) { return m_pVssObject->doSnapshotSet(async); },
           "m_pVssObject->DoSnapshotSet(&pAsync)", L"VssClient::DoSnapshotSet");
  // Set only after the step succeeded, since runAsync throws otherwise. It is set before the
  // writer check, so an exception from that check still lets BackupComplete run its completion
  // steps.
  m_snapshotSetDone = true;
  CheckSelectedWriterStatus();
  ft.WriteLine(L"Shadow copy set succesfully created.");
}

void VssClient::SaveBackupComponentsDocument(const std::wstring& fileName) {
  VSS_TRACER(L"VssClient::SaveBackupComponentsDocument");
  ft.WriteLine(L"Saving the backup components document ... ");
  std::string xml;
  // The XML comes back narrow and is widened for WriteFile.
  winutil::checkVssCall(m_pVssObject->saveAsXml(xml), "m_pVssObject->SaveAsXML(&bstrXML)");
  WriteFile(fileName, winutil::widen(xml));
}

// The query returns every snapshot on the system, and the set filter is applied here; a null ID
// prints all of them. snap::False means there is nothing to enumerate, and the empty message is
// printed only for the all-snapshots query.
void VssClient::QuerySnapshotSet(const VSS_ID& snapshotSetID) {
  VSS_TRACER(L"VssClient::QuerySnapshotSet");
  if (snapshotSetID.isNull())
    ft.WriteLine(L"\nQuerying all shadow copies in the system ...\n");
  else
    ft.WriteLine(L"\nQuerying all shadow copies with the SnapshotSetID %s ...\n",
                 guidText(snapshotSetID).c_str());
  std::unique_ptr<snap::SnapshotCursor> cursor;
  const char* query = "m_pVssObject->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &pIEnumSnapshots )";
  snap::Hr hr = m_pVssObject->querySnapshots(cursor);
  winutil::checkVssCall(hr, query);
  if (hr == snap::False) {
    if (snapshotSetID.isNull()) ft.WriteLine(L"\nThere are no shadow copies in the system\n");
    return;
  }
  if (!cursor) winutil::checkVssCall(snap::Unexpected, query);
  // Reads one snapshot at a time until next reports that none was fetched.
  for (;;) {
    VSS_SNAPSHOT_PROP prop;
    bool got = false;
    winutil::checkVssCall(cursor->next(prop, got), "pIEnumSnapshots->Next( 1, &Prop, &ulFetched )");
    if (!got) break;
    if (snapshotSetID.isNull() || prop.set == snapshotSetID) PrintSnapshotProperties(prop);
  }
}

void VssClient::PrintSnapshotProperties(const VSS_SNAPSHOT_PROP& prop) {
  VSS_TRACER(L"VssClient::PrintSnapshotProperties");
  const std::wstring original = winutil::widen(prop.originalVolume);
  ft.WriteLine(L"* SNAPSHOT ID = %s ...", guidText(prop.id).c_str());
  ft.WriteLine(L"   - Shadow copy Set: %s", guidText(prop.set).c_str());
  ft.WriteLine(L"   - Original count of shadow copies = %d", static_cast<int>(prop.countInSet));
  ft.WriteLine(L"   - Original Volume name: %s [%s]", original.c_str(),
               GetDisplayNameForVolume(original).c_str());
  ft.WriteLine(L"   - Creation Time: %s", FormatLocalFileTime(prop.created).c_str());
  ft.WriteLine(L"   - Shadow copy device name: %s", winutil::widen(prop.device).c_str());
  ft.WriteLine(L"   - Originating machine: %s", winutil::widen(prop.originatingMachine).c_str());
  ft.WriteLine(L"   - Service machine: %s", winutil::widen(prop.serviceMachine).c_str());
  const std::wstring exposed = winutil::widen(prop.exposedName);
  // Local exposure wins when both bits are set, and the exposed path is shown only for remote
  // exposure with a non-empty path.
  if (prop.attributes & snap::attr::ExposedLocally) {
    ft.WriteLine(L"   - Exposed locally as: %s", exposed.c_str());
  } else if (prop.attributes & snap::attr::ExposedRemotely) {
    ft.WriteLine(L"   - Exposed remotely as %s", exposed.c_str());
    if (prop.exposedPath && !prop.exposedPath->empty())
      ft.WriteLine(L"   - Path exposed: %s", winutil::widen(*prop.exposedPath).c_str());
  } else {
    ft.WriteLine(L"   - Not Exposed");
  }
  ft.WriteLine(L"   - Provider id: %s", guidText(prop.provider).c_str());
  std::wstring attributes;
  if (prop.attributes & snap::attr::Transportable) attributes += L" Transportable";
  // Exactly one release word is always written, followed by the table's flags in its fixed order.
  // Example: Transportable, NoAutoRelease and Persistent give " Transportable No_Auto_Release
  // Persistent".
  attributes += (prop.attributes & snap::attr::NoAutoRelease) ? L" No_Auto_Release" : L" Auto_Release";
  const std::pair<std::uint32_t, const wchar_t*> flags[] = {
      {snap::attr::Persistent, L" Persistent"}, {snap::attr::ClientAccessible, L" Client_accessible"},
      {snap::attr::Hardware, L" Hardware"},     {snap::attr::NoWriters, L" No_Writers"},
      {snap::attr::Imported, L" Imported"},     {snap::attr::Plex, L" Plex"},
      {snap::attr::Differential, L" Differential"}};
  for (const auto& [bit, text] : flags)
    if (prop.attributes & bit) attributes += text;
  ft.WriteLine(L"   - Attributes: %s", attributes.c_str());
  ft.WriteLine(L"");
}

void VssClient::GetSnapshotProperties(const VSS_ID& snapshotID, VSS_SNAPSHOT_PROP* prop) {
  VSS_TRACER(L"VssClient::GetSnapshotProperties");
  // prop must not be null; the record is filled in place.
  winutil::checkVssCall(m_pVssObject->snapshotInfo(snapshotID, *prop),
                        "m_pVssObject->GetSnapshotProperties(snapshotID, prop)");
}

void VssClient::BackupComplete(bool succeeded) {
  VSS_TRACER(L"VssClient::BackupComplete");
  // Without a created snapshot set there is nothing to complete, so the marking and the completion
  // step are both skipped. When they do run, the marking always comes before the completion step.
  if (!m_snapshotSetDone) {
    ft.WriteLine(L"- Skipping BackupComplete & SetBackupSucceeded.  DoSnapshotSet was not completed...");
    return;
  }
  ft.WriteLine(succeeded ? L"- Mark all writers as succesfully backed up... "
                         : L"- Backup failed. Mark all writers as not succesfully backed up... ");
  SetBackupSucceeded(succeeded);
  ft.WriteLine(L"Completing the backup (BackupComplete) ... ");
  runAsync([&](auto& async) { return m_pVssObject->backupComplete(async); },
           "m_pVssObject->BackupComplete(&pAsync)", L"VssClient::BackupComplete");
  CheckSelectedWriterStatus();
}

void VssClient::SetBackupSucceeded(bool succeeded) {
  VSS_TRACER(L"VssClient::SetBackupSucceeded");
  // Walks every writer record from metadata gathering, and each component flagged
  // isExplicitlyIncluded gets the same outcome.
  for (const auto& writer : m_writers) {
    for (const auto& component : writer.components) {
      if (!component.isExplicitlyIncluded) continue;
      winutil::checkVssCall(
          m_pVssObject->setBackupSucceeded(componentRef(writer, component), succeeded),
          "m_pVssObject->SetBackupSucceeded( WString2Guid(writer.instanceId), WString2Guid(writer.id), "
          "component.type, component.logicalPath.c_str(), component.name.c_str(), succeeded)");
    }
  }
}

// Writer metadata and status.

void VssClient::GatherWriterMetadata() {
  VSS_TRACER(L"VssClient::GatherWriterMetadata");
  ft.WriteLine(L"(Gathering writer metadata...)");
  runAsync([&](auto& async) { return m_pVssObject->gatherWriterMetadata(async); },
           "m_pVssObject->GatherWriterMetadata(&pAsync)", L"GatherWriterMetadata");
  // Set right after the asynchronous step, so the destructor frees the metadata even if building
  // the writer records fails.
  m_metadataGathered = true;
  ft.WriteLine(L"Initialize writer metadata ...");
  InitializeWriterMetadata();
}

// Appends one VssWriter per metadata index to m_writers. An Ok result without a metadata object is
// checked as snap::Unexpected.
void VssClient::InitializeWriterMetadata() {
  VSS_TRACER(L"VssClient::InitializeWriterMetadata");
  std::uint32_t cWriters = 0;
  winutil::checkVssCall(m_pVssObject->writerMetadataCount(cWriters),
                        "m_pVssObject->GetWriterMetadataCount (&cWriters)");
  for (std::uint32_t iWriter = 0; iWriter < cWriters; ++iWriter) {
    VSS_ID idInstance;
    std::unique_ptr<snap::WriterMeta> pMetadata;
    const char* operation = "m_pVssObject->GetWriterMetadata(iWriter, &idInstance, &pMetadata)";
    snap::Hr hr = m_pVssObject->writerMetadata(iWriter, idInstance, pMetadata);
    winutil::checkVssCall(hr != snap::Ok || pMetadata ? hr : snap::Unexpected, operation);
    VssWriter writer;
    writer.Initialize(*pMetadata);
    m_writers.push_back(writer);
  }
}

void VssClient::GatherWriterStatus() {
  VSS_TRACER(L"VssClient::GatherWriterStatus");
  runAsync([&](auto& async) { return m_pVssObject->gatherWriterStatus(async); },
           "m_pVssObject->GatherWriterStatus(&pAsync)", L"VssClient::GatherWriterStatus");
}

// Refreshes writer status and reports each selected writer in a failed state through a trace and a
// warning log, without throwing. States 6 to 14 are the failure states: names[5]
// VSS_WS_FAILED_AT_IDENTIFY through names[13] VSS_WS_FAILED_AT_POST_RESTORE in
// GetStringFromWriterStatus.
void VssClient::CheckSelectedWriterStatus() {
  VSS_TRACER(L"VssClient::CheckSelectedWriterStatus");
  GatherWriterStatus();
  std::uint32_t cWriters = 0;
  winutil::checkVssCall(m_pVssObject->writerStatusCount(cWriters),
                        "m_pVssObject->GetWriterStatusCount(&cWriters)");
  for (std::uint32_t iWriter = 0; iWriter < cWriters; ++iWriter) {
    snap::WriterStatus status;
    winutil::checkVssCall(m_pVssObject->writerStatus(iWriter, status),
                          "m_pVssObject->GetWriterStatus(iWriter, &idInstance, &idWriter, &bstrWriterName, "
                          "&eWriterStatus, &hrWriterFailure)");
    // Writers missing from m_writers or marked excluded are ignored, whatever their state.
    if (!WriterIsSelected(status.instance) || status.state < 6 || status.state > 14) continue;
    const std::wstring name = winutil::widen(status.name);
    ft.WriteLine(
        L"\nERROR: Selected writer '%s' is in failed state!\n   - Status: %d (%s)\n"
        L"   - Writer Failure code: 0x%08lx (%s)\n   - Writer ID: %s\n   - Instance ID: %s\n",
        name.c_str(), static_cast<int>(status.state), GetStringFromWriterStatus(status.state).c_str(),
        static_cast<unsigned long>(status.failure), GetHResultName(status.failure).c_str(),
        guidText(status.writer).c_str(), guidText(status.instance).c_str());
    winutil::Logger::instance()->log(winutil::WARN)
        << "Selected writer '" << winutil::narrow(name) << "' is in failed state";
  }
  winutil::checkVssCall(m_pVssObject->freeWriterStatus(), "m_pVssObject->FreeWriterStatus()");
}

// Matches on the text form of the instance GUID, since writer records keep instance IDs as text;
// an unknown instance gives false.
bool VssClient::WriterIsSelected(const VSS_ID& instanceId) const {
  const std::wstring text = Guid2WString(instanceId);
  for (const auto& writer : m_writers)
    if (writer.instanceId == text && !writer.isExcluded) return true;
  return false;
}

// State 1 maps to names[0] VSS_WS_STABLE and state 14 to names[13]. A state of 0 or above 14
// traces the value and gives "Undefined".
std::wstring VssClient::GetStringFromWriterStatus(VSS_WRITER_STATE state) {
  VSS_TRACER(L"VssClient::GetStringFromWriterStatus");
  VSS_TRACE(L"Interpreting constant %d", static_cast<int>(state));
  static const wchar_t* const names[] = {
      L"VSS_WS_STABLE",
      L"VSS_WS_WAITING_FOR_FREEZE",
      L"VSS_WS_WAITING_FOR_THAW",
      L"VSS_WS_WAITING_FOR_POST_SNAPSHOT",
      L"VSS_WS_WAITING_FOR_BACKUP_COMPLETE",
      L"VSS_WS_FAILED_AT_IDENTIFY",
      L"VSS_WS_FAILED_AT_PREPARE_BACKUP",
      L"VSS_WS_FAILED_AT_PREPARE_SNAPSHOT",
      L"VSS_WS_FAILED_AT_FREEZE",
      L"VSS_WS_FAILED_AT_THAW",
      L"VSS_WS_FAILED_AT_POST_SNAPSHOT",
      L"VSS_WS_FAILED_AT_BACKUP_COMPLETE",
      L"VSS_WS_FAILED_AT_PRE_RESTORE",
      L"VSS_WS_FAILED_AT_POST_RESTORE",
  };
  if (state >= 1 && state <= 14) return names[state - 1];
  VSS_TRACE(L"Unknown constant: %d", static_cast<int>(state));
  return L"Undefined";
}
