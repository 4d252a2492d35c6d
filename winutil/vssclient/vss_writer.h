// The snapshot client's records of writers, their components and their file
// descriptors, filled from the service's writer metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/snapshot.h"

// Case-insensitive membership.
bool ContainsStringNoCase(const std::wstring& text, const std::vector<std::wstring>& list);

enum VssDescriptorType : std::uint32_t {
  VSS_FDT_EXCLUDE_FILES = 1,
  VSS_FDT_FILELIST = 2,
  VSS_FDT_DATABASE = 3,
  VSS_FDT_DATABASE_LOG = 4
};

struct VssFileDescriptor {
  std::wstring path;
  std::wstring filespec;
  std::wstring alternatePath;
  bool isRecursive = false;
  VssDescriptorType type = VSS_FDT_EXCLUDE_FILES;
  std::wstring expandedPath;    // environment expanded, with a trailing backslash
  std::wstring affectedVolume;  // unique name of the volume holding expandedPath

  void Initialize(const platform::snap::FileSpec& desc, VssDescriptorType descriptorType);
};

struct VssComponent {
  std::wstring name;
  std::wstring writerName;
  std::wstring logicalPath;
  std::wstring caption;
  platform::snap::ComponentType type = platform::snap::ComponentType::FileGroup;
  bool isSelectable = false;
  bool notifyOnBackupComplete = false;
  std::wstring fullPath;
  bool isTopLevel = false;
  bool isExcluded = false;
  bool isExplicitlyIncluded = false;
  std::vector<std::wstring> affectedPaths;
  std::vector<std::wstring> affectedVolumes;
  std::vector<VssFileDescriptor> descriptors;

  void Initialize(const std::wstring& writerNameText, platform::snap::ComponentMeta& component);
  // Whether `other` lies below this component in the component tree.
  bool EnclosesComponent(const VssComponent& other) const;
};

struct VssWriter {
  std::wstring name;
  std::wstring id;
  std::wstring instanceId;
  std::vector<VssComponent> components;
  std::vector<VssFileDescriptor> excludedFiles;
  std::uint32_t writerRestoreConditions = 0;
  bool supportsRestore = false;
  std::uint32_t restoreMethod = 0;
  bool rebootRequiredAfterRestore = false;
  bool isExcluded = false;

  void Initialize(platform::snap::WriterMeta& metadata);
};

// The service's reference to a writer's component.
platform::snap::ComponentRef componentRef(const VssWriter& writer, const VssComponent& component);

// The full path of a component: "\" + logical path + "\" + name, without a
// doubled backslash.
std::wstring componentFullPath(const std::wstring& logicalPath, const std::wstring& name);
