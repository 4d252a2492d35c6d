/*
 * Keeps the changed clusters of one volume that the driver reports. Sector records come in through
 * addSectors. Once the sectors per cluster have been read from the volume, they are turned into
 * cluster ranges; until then they wait in sector form in pendingSectors_. The constructor reads
 * the names first, because the cluster size is read by opening the first name. TakeChanges always
 * starts a new generation, with a new key and a fresh read of the cluster size, and hands over the
 * collected map only when it is given the key of the generation that just ended.
 */
#include "volume/volume_changes.h"

#include <iostream>

#include "platform/change_device.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "winutil/wide_text.h"

namespace {
// The names buffer starts at this size and doubles each time the driver reports
// InsufficientBuffer: 1024, 2048, and so on.
constexpr std::size_t namesBufferStart = 1024;
// A driver that keeps asking for more room gets no further than this.
constexpr std::size_t namesBufferLimit = 1u << 20;

// UTF-16LE up to the first NUL (or the end) to a wide string.
std::wstring fromUtf16(const std::vector<std::uint8_t>& bytes) {
  std::wstring out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = bytes[i] | (bytes[i + 1] << 8);
    if (u == 0) break;
    // A high surrogate followed by a low one becomes one code point: 0xD83D then 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is kept as it is.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}
}  // namespace

std::wstring withBackslash(const std::wstring& name) {
  if (!name.empty() && name.back() == L'\\') return name;
  return name + L'\\';
}

VolumeChanges::VolumeChanges(platform::ControlHandle* controlHandle, std::uint32_t volumeId)
    : volumeId_(volumeId),
      controlHandle_(controlHandle),
      changes_(std::make_unique<MapBitmap>()),
      journalKey_(JournalKey::generate()) {
  readNames();
  resolveGeometry();
}

void VolumeChanges::readNames() {
  std::uint8_t id[4];
  platform::putU32(id, volumeId_);
  std::vector<std::uint8_t> buffer(namesBufferStart, 0);
  // Only InsufficientBuffer leads to a retry. Any other error, or that error at the limit size,
  // leaves names_ empty, so GetVolumeName returns "" and the cluster size cannot be read.
  for (;;) {
    auto got = controlHandle_->control(platform::kv::GetVolumeNames, id, sizeof id,
                                       buffer.data(), buffer.size());
    if (got) break;
    if (got.error() != platform::err::InsufficientBuffer || buffer.size() >= namesBufferLimit)
      return;
    buffer.resize(buffer.size() * 2, 0);
  }
  const std::wstring text = fromUtf16(buffer);
  std::size_t start = 0;
  // Names are separated by ';'. Empty pieces, such as the one after a trailing ';', are dropped,
  // and `<=` lets the piece after the last ';' be taken.
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (piece.size() > 1 && piece[1] == L'?') piece[1] = L'\\';
      names_.push_back(piece);
    }
    start = end + 1;
  }
}

bool VolumeChanges::readClusterSize() {
  if (names_.empty()) return false;
  auto volume = platform::storage().openVolume(winutil::narrow(names_.front()), platform::Access::Read,
                                               platform::Share::ReadWrite, {});
  if (!volume) return false;
  auto geometry = (*volume)->ntfsGeometry();
  (*volume)->close();
  // A zero sector size, or a cluster smaller than a sector, would give a quotient of 0, and
  // addClusters divides by that quotient. A valid example: 4096 / 512 gives 8.
  if (!geometry || geometry->bytesPerSector == 0 ||
      geometry->bytesPerCluster < geometry->bytesPerSector)
    return false;
  sectorsPerCluster_ = geometry->bytesPerCluster / geometry->bytesPerSector;
  return true;
}

bool VolumeChanges::resolveGeometry() {
  if (geometryKnown_) return true;
  if (!readClusterSize()) return false;
  geometryKnown_ = true;
  // Sectors kept while the size was unknown are converted with the size just read.
  for (const auto& [first, count] : pendingSectors_.ranges()) addClusters(first, count);
  pendingSectors_ = MapBitmap();
  return true;
}

std::wstring VolumeChanges::GetVolumeName() const {
  if (names_.empty()) {
    std::cout << "Bad news.  asking for a volumneName when we don't have one" << std::endl;
    return L"";
  }
  return withBackslash(names_.front());
}

std::unique_ptr<MapBitmap> VolumeChanges::CopyChanges() {
  if (!resolveGeometry()) return nullptr;
  return std::make_unique<MapBitmap>(*changes_);
}

std::unique_ptr<MapBitmap> VolumeChanges::TakeChanges(const JournalKey::Bytes& key) {
  // complete and countedIn describe the generation that is ending, taken before the reset below
  // reads the geometry again.
  const bool complete = resolveGeometry();
  const std::uint32_t countedIn = sectorsPerCluster_;
  std::unique_ptr<MapBitmap> kept = std::move(changes_);
  const JournalKey keptKey = journalKey_;
  changes_ = std::make_unique<MapBitmap>();
  pendingSectors_ = MapBitmap();
  journalKey_ = JournalKey::after(keptKey);
  // A restore may have given the volume another cluster size: the new
  // generation reads it afresh, and clusters counted in the old one name
  // other clusters now.
  geometryKnown_ = false;
  const bool sameClusters = resolveGeometry() && sectorsPerCluster_ == countedIn;
  // The old map is returned only when it was counted with a known size, that size is unchanged,
  // and the key matches. Otherwise it is dropped, though the new generation has already begun.
  if (complete && sameClusters && key == keptKey.bytes()) return kept;
  return nullptr;
}

void VolumeChanges::addSectors(std::uint64_t firstSector, std::uint64_t sectorCount) {
  // A record of no sectors, or one past the end of the sector numbers, names
  // no cluster.
  if (sectorCount == 0 || firstSector + sectorCount < firstSector) return;
  if (resolveGeometry())
    addClusters(firstSector, sectorCount);
  else
    pendingSectors_.addRange(firstSector, sectorCount);
}

void VolumeChanges::addClusters(std::uint64_t firstSector, std::uint64_t sectorCount) {
  // Example with 8 sectors per cluster: first sector 13 and count 5 cover sectors 13..17, which
  // give clusters 13/8 = 1 through 17/8 = 2, so the range (1, 2).
  const std::uint64_t first = firstSector / sectorsPerCluster_;
  const std::uint64_t last = (firstSector + sectorCount - 1) / sectorsPerCluster_;
  changes_->addRange(first, last - first + 1);
}
