#include "platform/linux/machine_writer.h"

#include <algorithm>

#include "platform/linux/kill_point.h"
#include "platform/linux/vss_machine.h"

namespace platform::host {

MachineWriter::MachineWriter(std::filesystem::path root)
    : root_(std::move(root)), lock_(root_), generation_(root_, generationName()), faults_(root_) {}

Status MachineWriter::refresh() {
  if (!generation_.moved()) return Status::success();
  live_.clear();
  SnapshotStore store(root_);
  for (const auto& e : store.list()) {
    if (e.failed) continue;  // nothing of it is kept any more
    auto area = DiffArea::open(root_ / "snapshots", e.object);
    if (area) {
      live_.push_back(Live{snapshotPrefix() + e.object, e.volume, std::move(*area)});
      continue;
    }
    // Its old bytes cannot be kept: no write lands before every reader can
    // know it, whatever is left of the area.
    if (auto st = store.fail(e.object); !st) {
      generation_.forget();
      return st;
    }
    reportAbortedSnapshot(root_, e.volume, area.error());
  }
  return Status::success();
}

void MachineWriter::preserve(Live& snapshot, const VolumeBytes::Span& span) {
  DiffArea& area = *snapshot.area;
  const std::uint64_t size = area.chunkSize();
  for (const auto& [from, to] : area.live().rangesOf(span)) {
    for (std::uint64_t c = from / size; c * size < to; ++c) {
      if (area.failed()) return;
      if (area.preserved(c)) continue;
      const auto fault = faults_.take(snapshot.device, "preserve", c * size, size);
      const Code failure = fault ? *fault : area.preserve(c).code;
      if (failure != err::Success && area.fail()) reportAbortedSnapshot(root_, snapshot.volume, failure);
    }
  }
}

Result<std::size_t> MachineWriter::Hold::write(VolumeBytes& target, std::uint64_t offset, const std::uint8_t* buf,
                                               std::size_t count, const Record& record) {
  if (!lock_.held()) return Result<std::size_t>::failure(lock_.error());
  if (auto st = writer_.refresh(); !st) return Result<std::size_t>(st);
  if (!writer_.live_.empty()) {
    const auto spans = target.spans(offset, count);
    for (auto& snapshot : writer_.live_)
      for (const auto& span : spans) writer_.preserve(snapshot, span);
  }
  // Recorded first: a writer that dies before its bytes land leaves a record
  // of a write that did not happen, never a write without its record.
  const std::uint64_t end = std::min<std::uint64_t>(offset + count, target.size());
  if (record && offset < end) record(offset, end - offset);
  killPoint("machine-write");
  return target.writeAt(offset, buf, count);
}

}  // namespace platform::host
