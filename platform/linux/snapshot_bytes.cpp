/*
 * Reads a snapshot device by merging the diff area's saved chunks with the live volume's bytes,
 * under the machine write lock held shared. Liveness comes from the snapshot index, reread only
 * when the generation counter that SnapshotStore bumps has moved; openReadable takes this path for
 * a volume naming a snapshot and reads plain volume bytes otherwise.
 */
#include "platform/linux/snapshot_bytes.h"

#include <algorithm>

#include "platform/linux/machine_writer.h"

namespace platform::host {

Result<std::shared_ptr<SnapshotBytes>> SnapshotBytes::open(const std::filesystem::path& root,
                                                           const std::string& object) {
  auto area = DiffArea::open(root / "snapshots", object);
  if (!area) return Result<std::shared_ptr<SnapshotBytes>>(area.status());
  return std::shared_ptr<SnapshotBytes>(new SnapshotBytes(root, object, std::move(*area)));
}

SnapshotBytes::SnapshotBytes(const std::filesystem::path& root, std::string object, std::unique_ptr<DiffArea> area)
    : lock_(root), store_(root), object_(std::move(object)), generation_(root, MachineWriter::generationName()),
      area_(std::move(area)) {}

bool SnapshotBytes::live() {
  // Once the snapshot is found gone, live_ stays false and the index is never read again.
  if (live_ && generation_.moved()) {
    const auto entries = store_.list();
    live_ = std::any_of(entries.begin(), entries.end(),
                        [&](const SnapshotEntry& e) { return e.object == object_ && !e.failed; });
  }
  return live_;
}

Result<std::size_t> SnapshotBytes::readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t count) {
  using R = Result<std::size_t>;
  MachineWriteLock lock(lock_, false);
  if (!lock.held()) return R::failure(lock.error());
  // The snapshot is gone for good: no read of it is worth a retry.
  if (area_->failed() || !live()) return R::failure(err::DeviceRemoved);
  // A read at or past the end returns zero bytes; a read crossing the end is cut to the bytes that
  // remain.
  if (offset >= area_->length()) return std::size_t{0};
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, area_->length() - offset));
  const std::uint32_t chunk = area_->chunkSize();
  for (std::size_t done = 0; done < count;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t c = at / chunk;
    // A run of chunks that all read from the same place.
    const bool saved = area_->preserved(c);
    // The run grows one chunk at a time while the next chunk reads from the same place: with
    // 4096-byte chunks, offset 1000 and count 10000, if chunks 0 to 2 are all preserved or all
    // not, a single read covers bytes 1000 to 11000.
    std::uint64_t end = (c + 1) * chunk;
    while (end < offset + count && area_->preserved(end / chunk) == saved) end += chunk;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, offset + count) - at);
    auto got = saved ? area_->readPreserved(at, buf + done, n) : area_->live().readAt(at, buf + done, n);
    if (!got) return got;
    done += n;
  }
  return count;
}

Result<std::shared_ptr<ByteSource>> openReadable(const std::filesystem::path& root, const MachineVolume& v) {
  using R = Result<std::shared_ptr<ByteSource>>;
  if (!v.snapshot.empty()) {
    auto s = SnapshotBytes::open(root, v.snapshot);
    if (!s) return R(s.status());
    return std::shared_ptr<ByteSource>(std::move(*s));
  }
  auto b = VolumeBytes::open(v.segments, false);
  if (!b) return R(b.status());
  return std::shared_ptr<ByteSource>(std::move(*b));
}

}  // namespace platform::host
