/*
 * Builds the client's model of writers and components from snapshot-service metadata.
 * VssWriter::Initialize reads identity, restore data, excluded files and components. Each
 * VssComponent::Initialize reads its file, database and log descriptors, and each
 * VssFileDescriptor expands its path and finds the unique volume behind it. Top-level flags are
 * set only after all of a writer's components are loaded, because they compare against the whole
 * list. Failed service calls throw through checkVssCall.
 */
#include "winutil/vssclient/vss_writer.h"

#include <algorithm>
#include <cwctype>

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/vssclient/function_tracer.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/vssclient/vss_utilities.h"
#include "winutil/wide_text.h"

namespace {

constexpr std::size_t maxPath = 260;

// Compares the first `length` characters without case; false if either string is shorter.
bool equalNoCase(const std::wstring& a, const std::wstring& b, std::size_t length) {
  if (a.size() < length || b.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

}  // namespace

// True only when some item equals text in full, ignoring case.
bool ContainsStringNoCase(const std::wstring& text, const std::vector<std::wstring>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::wstring& item) {
    return item.size() == text.size() && equalNoCase(item, text, text.size());
  });
}

// E.g. logical path "A" and name "B" give "\A\B"; an empty logical path gives "\B".
std::wstring componentFullPath(const std::wstring& logicalPath, const std::wstring& name) {
  std::wstring full = EnsureTrailingBackslash(logicalPath) + name;
  // front() is valid because EnsureTrailingBackslash always leaves at least one character.
  if (full.front() != L'\\') full.insert(full.begin(), L'\\');
  return full;
}

// Writer ids are stored as GUID text, so a malformed id makes WString2Guid throw its result code.
platform::snap::ComponentRef componentRef(const VssWriter& writer, const VssComponent& component) {
  platform::snap::ComponentRef ref;
  ref.instance = WString2Guid(writer.instanceId);
  ref.writer = WString2Guid(writer.id);
  ref.type = component.type;
  ref.logicalPath = winutil::narrow(component.logicalPath);
  ref.name = winutil::narrow(component.name);
  return ref;
}

void VssFileDescriptor::Initialize(const platform::snap::FileSpec& desc,
                                   VssDescriptorType descriptorType) {
  VSS_TRACER(L"VssFileDescriptor::Initialize");
  type = descriptorType;
  path = winutil::widen(desc.path);
  filespec = winutil::widen(desc.filespec);
  isRecursive = desc.recursive;
  alternatePath = winutil::widen(desc.alternate);

  // Expansion is limited to maxPath characters; if it fails, expandedPath becomes a lone backslash
  // and the volume is looked up for that.
  auto expanded = platform::process().expandEnvironment(desc.path, maxPath);
  VSS_CHECK_WIN32(
      L"ExpandEnvironmentStringsW(bstrPath, (PWCHAR)expandedPath.c_str(), (DWORD)expandedPath.length())",
      expanded.ok());
  expandedPath = EnsureTrailingBackslash(expanded.ok() ? winutil::widen(expanded.value())
                                                       : std::wstring());
  affectedVolume = GetUniqueVolumeNameForPath(expandedPath);
}

void VssComponent::Initialize(const std::wstring& writerNameText,
                              platform::snap::ComponentMeta& component) {
  VSS_TRACER(L"VssComponent::Initialize");
  writerName = writerNameText;
  platform::snap::ComponentInfo info;
  winutil::checkVssCall(component.info(info), "pComponent->GetComponentInfo (&pInfo)");
  name = winutil::widen(info.name);
  logicalPath = WStringFromBSTR(info.logicalPath);
  caption = WStringFromBSTR(info.caption);
  type = info.type;
  isSelectable = info.selectable;
  notifyOnBackupComplete = info.notifyOnBackupComplete;
  fullPath = componentFullPath(logicalPath, name);

  // Drives the three descriptor kinds through one loop with a pointer-to-member getter;
  // descriptors are stored as files, then databases, then logs.
  struct Kind {
    std::uint32_t count;
    platform::snap::Hr (platform::snap::ComponentMeta::*get)(std::uint32_t, platform::snap::FileSpec&);
    const char* operation;
    VssDescriptorType type;
  };
  const Kind kinds[] = {
      {info.files, &platform::snap::ComponentMeta::file, "pComponent->GetFile (i, &pFileDesc)",
       VSS_FDT_FILELIST},
      {info.databases, &platform::snap::ComponentMeta::database,
       "pComponent->GetDatabaseFile (i, &pFileDesc)", VSS_FDT_DATABASE},
      {info.logFiles, &platform::snap::ComponentMeta::databaseLog,
       "pComponent->GetDatabaseLogFile (i, &pFileDesc)", VSS_FDT_DATABASE_LOG},
  };
  for (const auto& kind : kinds) {
    for (std::uint32_t i = 0; i < kind.count; ++i) {
      platform::snap::FileSpec spec;
      winutil::checkVssCall((component.*kind.get)(i, spec), kind.operation);
      VssFileDescriptor desc;
      desc.Initialize(spec, kind.type);
      descriptors.push_back(desc);
    }
  }

  // Duplicates are dropped without case, keeping the first spelling; paths are then sorted
  // case-sensitively, while volumes keep the order they were found.
  for (const auto& desc : descriptors) {
    if (!ContainsStringNoCase(desc.expandedPath, affectedPaths)) affectedPaths.push_back(desc.expandedPath);
    if (!ContainsStringNoCase(desc.affectedVolume, affectedVolumes))
      affectedVolumes.push_back(desc.affectedVolume);
  }
  std::sort(affectedPaths.begin(), affectedPaths.end());
}

// A strict ancestor test: other's path must be longer, and this path plus a backslash must prefix
// other's path plus a backslash, ignoring case. E.g. "\A" encloses "\A\B" but not "\AB", because
// "\A\" is no prefix of "\AB\"; no component encloses itself.
bool VssComponent::EnclosesComponent(const VssComponent& other) const {
  if (other.fullPath.size() <= fullPath.size()) return false;
  const std::wstring a = EnsureTrailingBackslash(fullPath);
  const std::wstring b = EnsureTrailingBackslash(other.fullPath);
  return equalNoCase(a, b, a.size());
}

void VssWriter::Initialize(platform::snap::WriterMeta& metadata) {
  VSS_TRACER(L"VssWriter::Initialize");
  platform::snap::WriterIdentity identity;
  winutil::checkVssCall(metadata.identity(identity),
                        "pMetadata->GetIdentity ( &idInstance, &idWriter, &bstrWriterName, &usage, &source )");
  platform::snap::RestoreInfo restore;
  winutil::checkVssCall(metadata.restore(restore),
                        "pMetadata->GetRestoreMethod( &restoreMethod, &bstrService, &bstrUserProcedure, "
                        "&writerRestoreConditions, &rebootRequiredAfterRestore, &iMappings )");
  restoreMethod = restore.method;
  writerRestoreConditions = restore.conditions;
  rebootRequiredAfterRestore = restore.rebootRequired;
  name = winutil::widen(identity.name);
  // Ids are kept as braced GUID text, which componentRef parses back.
  id = Guid2WString(identity.writer);
  instanceId = Guid2WString(identity.instance);
  supportsRestore = restore.conditions != 1;

  platform::snap::FileCounts counts;
  winutil::checkVssCall(metadata.counts(counts),
                        "pMetadata->GetFileCounts(&cIncludeFiles, &cExcludeFiles, &cComponents)");
  for (std::uint32_t i = 0; i < counts.exclude; ++i) {
    platform::snap::FileSpec spec;
    winutil::checkVssCall(metadata.excludeFile(i, spec), "pMetadata->GetExcludeFile(i, &pFileDesc)");
    VssFileDescriptor desc;
    desc.Initialize(spec, VSS_FDT_EXCLUDE_FILES);
    excludedFiles.push_back(desc);
  }
  for (std::uint32_t i = 0; i < counts.components; ++i) {
    std::unique_ptr<platform::snap::ComponentMeta> component;
    winutil::checkVssCall(metadata.component(i, component),
                          "pMetadata->GetComponent(iComponent, &pComponent)");
    VssComponent c;
    // A successful call that yields no component is raised as an unexpected-result failure before
    // it is used.
    if (!component) winutil::checkVssCall(platform::snap::Unexpected, "pMetadata->GetComponent(iComponent, &pComponent)");
    c.Initialize(name, *component);
    components.push_back(c);
  }
  // Set after all components are loaded: a component is top-level when no other component of the
  // writer encloses it.
  for (auto& c : components) {
    c.isTopLevel = std::none_of(components.begin(), components.end(),
                                [&](const VssComponent& other) { return other.EnclosesComponent(c); });
  }
}
