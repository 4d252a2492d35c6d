// The agent's snapshot requester: one client per volume backup. It creates
// a snapshot set through the platform's snapshot service, with writer and
// component selection, and reports the backup's outcome at the end. The
// snapshots live as long as the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/snapshot.h"
#include "winutil/vssclient/vss_utilities.h"
#include "winutil/vssclient/vss_writer.h"

using VSS_SNAPSHOT_PROP = platform::snap::SnapshotInfo;
using VSS_WRITER_STATE = std::uint32_t;

class VssClient {
 public:
  VssClient();
  ~VssClient();
  VssClient(const VssClient&) = delete;
  VssClient& operator=(const VssClient&) = delete;

  // Creates and initialises the session; the context and the flag have no effect.
  void Initialize(unsigned long context, const std::wstring& xmlDoc, bool duringRestore);
  // Volumes are "\\?\Volume{guid}\" names; an empty document file is not saved.
  void CreateSnapshotSet(const std::vector<std::wstring>& volumeList,
                         const std::wstring& outXmlFile,
                         const std::vector<std::wstring>& excludedWriterAndComponentList,
                         const std::vector<std::wstring>& includedWriterAndComponentList);
  std::vector<VSS_ID> GetSnapshotIdList() const { return m_snapshotIds; }
  void GetSnapshotProperties(const VSS_ID& snapshotID, VSS_SNAPSHOT_PROP* prop);
  void BackupComplete(bool succeeded);

  // The writer records (after CreateSnapshotSet).
  const std::vector<VssWriter>& writers() const { return m_writers; }

  // Steps of the sequence.
  void GatherWriterMetadata();
  void InitializeWriterMetadata();
  void SelectComponentsForBackup(const std::vector<std::wstring>& shadowSourceVolumes,
                                 const std::vector<std::wstring>& excludedWriterAndComponentList,
                                 const std::vector<std::wstring>& includedWriterAndComponentList);
  void GatherWriterStatus();
  void CheckSelectedWriterStatus();
  bool WriterIsSelected(const VSS_ID& instanceId) const;
  std::wstring GetStringFromWriterStatus(VSS_WRITER_STATE state);
  void AddToSnapshotSet(const std::vector<std::wstring>& volumeList);
  void PrepareForBackup();
  void DoSnapshotSet();
  void SetBackupSucceeded(bool succeeded);
  void SaveBackupComponentsDocument(const std::wstring& fileName);
  void QuerySnapshotSet(const VSS_ID& snapshotSetID);
  void PrintSnapshotProperties(const VSS_SNAPSHOT_PROP& prop);
  void WaitAndCheckForAsyncOperation(platform::snap::AsyncOp& async, const std::wstring& name);

 private:
  // Selection passes.
  void DiscoverDirectlyExcludedComponents(const std::vector<std::wstring>& excludedList);
  void DiscoverNonShadowedExcludedComponents(const std::vector<std::wstring>& volumes);
  void DiscoverAllExcludedComponents();
  void DiscoverExcludedWriters();
  void DiscoverExplicitelyIncludedComponents();
  void VerifyExplicitelyIncludedComponent(const std::wstring& item);
  void VerifyExplicitelyIncludedWriter(const std::wstring& item);
  void SelectExplicitelyIncludedComponents();

  // Runs one asynchronous step: start it, raise on a failed start, wait.
  template <class Start>
  void runAsync(Start start, const char* operation, const std::wstring& waitName);

  std::unique_ptr<platform::snap::Session> m_pVssObject;
  std::vector<std::wstring> m_volumes;
  std::vector<VSS_ID> m_snapshotIds;
  VSS_ID m_latestSnapshotSetID;
  std::vector<VssWriter> m_writers;
  bool m_snapshotSetDone = false;
  bool m_metadataGathered = false;
};
