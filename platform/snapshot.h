// The snapshot service: a requester session that gathers writer metadata,
// selects components, creates a point-in-time snapshot set of volumes and
// completes the backup. Every call returns a 32-bit result code; a code with
// the top bit set is a failure, 0 and the positive values are not.
//
// A session must be created on a thread that entered the apartment
// (Process::enterApartment); otherwise createSession fails with
// NotInitialized. Destroying the session releases its snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::snap {

using Hr = std::uint32_t;
inline bool failed(Hr h) { return (h & 0x80000000u) != 0; }

constexpr Hr Ok = 0, False = 1;
constexpr Hr AsyncPending = 0x00042309, AsyncFinished = 0x0004230A, AsyncCancelled = 0x0004230B;
constexpr Hr Unexpected = 0x8000FFFF, OutOfMemory = 0x8007000E, InvalidArg = 0x80070057,
             NotInitialized = 0x800401F0;
constexpr Hr BadState = 0x80042301, ObjectNotFound = 0x80042308,
             VolumeNotSupported = 0x8004230C, SnapshotSetInProgress = 0x80042316,
             MaximumSnapshotsReached = 0x80042317, UnexpectedProviderError = 0x8004230F;

struct Guid {
  std::uint32_t a = 0;
  std::uint16_t b = 0, c = 0;
  std::uint8_t d[8] = {};
  bool operator==(const Guid& o) const {
    if (a != o.a || b != o.b || c != o.c) return false;
    for (int i = 0; i < 8; ++i)
      if (d[i] != o.d[i]) return false;
    return true;
  }
  bool operator!=(const Guid& o) const { return !(*this == o); }
  bool isNull() const { return *this == Guid{}; }
};

// One asynchronous operation of the service; it must not outlive its session.
class AsyncOp {
 public:
  virtual ~AsyncOp() = default;
  // Blocks until the operation ends; returns the wait's own result, which is
  // Ok even when the operation itself failed.
  virtual Hr wait() = 0;
  // The call's result; `status` is AsyncPending, AsyncFinished,
  // AsyncCancelled or the operation's failure code.
  virtual Hr queryStatus(Hr& status) = 0;
  // A pending operation becomes cancelled.
  virtual Hr cancel() = 0;
};

enum class ComponentType : std::uint32_t { Database = 1, FileGroup = 2 };

struct FileSpec {
  std::string path;  // may hold %NAME% environment references
  std::string filespec;
  std::string alternate;
  bool recursive = false;
};

struct ComponentInfo {
  ComponentType type = ComponentType::FileGroup;
  std::optional<std::string> logicalPath;  // none when the writer gives none
  std::string name;
  std::optional<std::string> caption;
  bool selectable = false;
  bool notifyOnBackupComplete = false;
  std::uint32_t files = 0, databases = 0, logFiles = 0;
};

class ComponentMeta {
 public:
  virtual ~ComponentMeta() = default;
  virtual Hr info(ComponentInfo& out) = 0;
  virtual Hr file(std::uint32_t index, FileSpec& out) = 0;
  virtual Hr database(std::uint32_t index, FileSpec& out) = 0;
  virtual Hr databaseLog(std::uint32_t index, FileSpec& out) = 0;
};

struct WriterIdentity {
  Guid instance, writer;
  std::string name;
};
struct RestoreInfo {
  std::uint32_t method = 0;
  std::uint32_t conditions = 0;  // 1: the writer never takes part in a restore
  bool rebootRequired = false;
};
struct FileCounts {
  std::uint32_t include = 0, exclude = 0, components = 0;
};

class WriterMeta {
 public:
  virtual ~WriterMeta() = default;
  virtual Hr identity(WriterIdentity& out) = 0;
  virtual Hr restore(RestoreInfo& out) = 0;
  virtual Hr counts(FileCounts& out) = 0;
  virtual Hr excludeFile(std::uint32_t index, FileSpec& out) = 0;
  virtual Hr component(std::uint32_t index, std::unique_ptr<ComponentMeta>& out) = 0;
};

// Writer states: 1 stable ... 5 waiting for backup complete; 6 to 14 failed.
struct WriterStatus {
  Guid instance, writer;
  std::string name;
  std::uint32_t state = 0;
  Hr failure = Ok;
};

namespace attr {
constexpr std::uint32_t Persistent = 0x1, ClientAccessible = 0x4, NoAutoRelease = 0x8,
                        NoWriters = 0x10, Transportable = 0x20, Hardware = 0x10000,
                        Differential = 0x20000, Plex = 0x40000, Imported = 0x80000,
                        ExposedLocally = 0x100000, ExposedRemotely = 0x200000;
}

struct SnapshotInfo {
  Guid id, set, provider;
  std::int32_t countInSet = 0;
  std::string device;          // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>"
  std::string originalVolume;  // "\\?\Volume{guid}\"
  std::string originatingMachine, serviceMachine, exposedName;
  std::optional<std::string> exposedPath;
  std::uint32_t attributes = 0;
  std::uint64_t created = 0;  // 100-ns units since 1601-01-01 UTC
};

class SnapshotCursor {
 public:
  virtual ~SnapshotCursor() = default;
  // got = false at the end.
  virtual Hr next(SnapshotInfo& out, bool& got) = 0;
};

enum class BackupType : std::uint32_t { Full = 1 };

struct ComponentRef {
  Guid instance, writer;
  ComponentType type = ComponentType::FileGroup;
  std::string logicalPath, name;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Hr initializeForBackup(const std::optional<std::string>& document) = 0;
  virtual Hr setBackupState(bool selectComponents, bool bootableState, BackupType type,
                            bool partialFiles) = 0;
  virtual Hr gatherWriterMetadata(std::unique_ptr<AsyncOp>& out) = 0;
  virtual Hr writerMetadataCount(std::uint32_t& out) = 0;
  virtual Hr writerMetadata(std::uint32_t index, Guid& instance,
                            std::unique_ptr<WriterMeta>& out) = 0;
  virtual Hr freeWriterMetadata() = 0;
  virtual Hr addComponent(const ComponentRef& component) = 0;
  virtual Hr startSnapshotSet(Guid& set) = 0;
  // `volume` is "\\?\Volume{guid}\"; a null provider lets the service choose.
  virtual Hr addToSnapshotSet(const std::string& volume, const Guid& provider,
                              Guid& snapshot) = 0;
  virtual Hr prepareForBackup(std::unique_ptr<AsyncOp>& out) = 0;
  virtual Hr doSnapshotSet(std::unique_ptr<AsyncOp>& out) = 0;
  virtual Hr gatherWriterStatus(std::unique_ptr<AsyncOp>& out) = 0;
  virtual Hr writerStatusCount(std::uint32_t& out) = 0;
  virtual Hr writerStatus(std::uint32_t index, WriterStatus& out) = 0;
  virtual Hr freeWriterStatus() = 0;
  virtual Hr setBackupSucceeded(const ComponentRef& component, bool succeeded) = 0;
  virtual Hr backupComplete(std::unique_ptr<AsyncOp>& out) = 0;
  virtual Hr saveAsXml(std::string& out) = 0;
  // Every snapshot of the machine; False when there is none at all.
  virtual Hr querySnapshots(std::unique_ptr<SnapshotCursor>& out) = 0;
  virtual Hr snapshotInfo(const Guid& id, SnapshotInfo& out) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Hr createSession(std::unique_ptr<Session>& out) = 0;
};

}  // namespace platform::snap
