/*
 * Opens one file on the volume with read-attributes access, reads all its runs from virtual
 * cluster 0 and records each run that lies on the volume as logical start cluster -> cluster
 * count.
 */
#include "volume/file_cluster_map.h"

#include "platform/platform.h"
#include "platform/storage.h"
#include "winutil/wide_text.h"

namespace {
// The answer buffer: a 16-byte header, then 16 bytes per run.
constexpr std::size_t initialAnswerBytes = 4096;
constexpr std::size_t answerHeaderBytes = 16;
constexpr std::size_t runBytes = 16;
}  // namespace

FileClusterMap::FileClusterMap(const std::wstring& root) : rootPath(root) {}

bool FileClusterMap::mapFile(const std::wstring& file) {
  // Exactly one backslash joins root and file, so "dir\f" and "\dir\f" give the same path.
  const std::wstring path = rootPath + (file.empty() || file.front() != L'\\' ? L"\\" : L"") + file;
  auto handle = platform::storage().openOnVolume(winutil::narrow(path),
                                                 platform::Access::ReadAttributes,
                                                 platform::Share::Read);
  if (!handle) return false;

  std::size_t answerBytes = initialAnswerBytes;
  auto chunk = (*handle)->runs(0, (answerBytes - answerHeaderBytes) / runBytes);
  // While the answer reports more runs, the buffer doubles and the runs are read again from 0:
  // 4096 bytes hold 255 runs, 8192 hold 511.
  while (chunk && chunk->more) {
    answerBytes *= 2;
    chunk = (*handle)->runs(0, (answerBytes - answerHeaderBytes) / runBytes);
  }
  if (!chunk) return false;

  // A run's length is its nextVcn minus the one before: startVcn 0 and nextVcns 8, 20 give lengths
  // 8 and 12.
  std::uint64_t previous = chunk->startVcn;
  for (const auto& run : chunk->runs) {
    // A run without clusters on the volume (sparse) names no cluster.
    if (run.lcn >= 0)
      extents[run.lcn] = static_cast<std::int64_t>(run.nextVcn - previous);
    previous = run.nextVcn;
  }
  return true;
}
