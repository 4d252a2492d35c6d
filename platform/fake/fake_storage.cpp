/*
 * Implements FakeStorage over one State shared by the storage object and every handle, file and
 * cursor it opens. Handles therefore see later writes and scripted failures, and all access goes
 * under State's mutex. An open records itself, consumes a scripted "open" failure, looks up the
 * device and checks sharing before returning a handle. Handles then consume per-operation failures
 * before working on the device's bytes or descriptive fields. Names match case-insensitively, and
 * volume GUID paths are compared without trailing backslashes. Scripted failures are queues
 * consumed one per call, so a test can fail the first n attempts and let the next succeed.
 */
#include "platform/fake/fake_storage.h"

#include <algorithm>
#include <cstring>

namespace platform::fake {

namespace {

std::string lower(std::string s) {
  // Converts through unsigned char so bytes above 127 are passed to tolower as valid non-negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips every trailing backslash, so a guidPath ending in one compares equal to the same name
// without it.
std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string diskName(std::uint32_t n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

}  // namespace

struct FakeStorage::State {
  mutable std::mutex mutex;
  std::map<std::uint32_t, FakeDisk> disks;
  std::vector<FakeVolume> volumes;                  // enumeration order
  std::map<std::string, FakeVolume> snapshots;      // by device name
  // Scripted failures keyed by (device, operation), each queue consumed from the front.
  std::map<std::pair<std::string, std::string>, std::deque<Code>> failures;
  // Read failures keyed by the offset at which a read starts.
  std::map<std::pair<std::string, std::uint64_t>, std::deque<Code>> readFailures;
  // One-shot read length limits keyed by start offset.
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> shortReads;
  std::vector<OpenRecord> opens;
  // Share modes of the live handles, keyed by the device name as opened.
  std::map<std::string, std::vector<Share>> openShares;  // live handles per device

  // A scripted failure of op on device, consumed.
  std::optional<Code> take(const std::string& device, const std::string& op) {
    auto it = failures.find({device, op});
    // A drained queue stays in the map but reads as no failure.
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    Code c = it->second.front();
    it->second.pop_front();
    return c;
  }

  FakeVolume* volume(const std::string& device) {
    // Enumerated volumes are searched before snapshots. The device argument is not stripped, so a
    // name with a trailing backslash matches no volume; snapshot lookup is an exact,
    // case-sensitive key match.
    for (auto& v : volumes)
      if (lower(stripSlashes(v.guidPath)) == lower(device)) return &v;
    auto it = snapshots.find(device);
    return it == snapshots.end() ? nullptr : &it->second;
  }

  FakeDisk* disk(const std::string& name) {
    for (auto& [n, d] : disks)
      if (lower(diskName(n)) == lower(name)) return &d;
    return nullptr;
  }

  std::vector<std::uint8_t>* bytesOf(const std::string& device) {
    // A disk name takes precedence over a volume name.
    if (FakeDisk* d = disk(device)) return &d->bytes;
    if (FakeVolume* v = volume(device)) return &v->bytes;
    return nullptr;
  }

  // Share None excludes every other handle on the device.
  bool admit(const std::string& device, Share share) {
    // A share other than None never blocks another. Example: a live Read-share handle, then a None
    // request, means refused; a live None handle refuses everything.
    auto& live = openShares[device];
    bool exclusiveHeld = std::find(live.begin(), live.end(), Share::None) != live.end();
    if (exclusiveHeld || (share == Share::None && !live.empty())) return false;
    live.push_back(share);
    return true;
  }
  void release(const std::string& device, Share share) {
    auto& live = openShares[device];
    // Removes one entry with this share, so two handles with the same mode each release their own.
    auto it = std::find(live.begin(), live.end(), share);
    if (it != live.end()) live.erase(it);
  }
};

namespace {

using StatePtr = std::shared_ptr<FakeStorage::State>;

// Position, reads and writes over the device's byte vector.
template <class Base>
class FakeHandle : public Base {
 public:
  // sector is used only for the alignment check on unbuffered handles.
  FakeHandle(StatePtr s, std::string device, Access access, Share share, OpenFlags flags,
             std::uint32_t sector)
      : s_(std::move(s)), device_(std::move(device)), access_(access), share_(share),
        flags_(flags), sector_(sector) {}
  // Closing on destruction releases the share of a dropped handle; close is idempotent.
  ~FakeHandle() override { close(); }

  Status seek(std::uint64_t off) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = s_->take(device_, "seek")) return Status::failure(*c);
    // Any offset is accepted, including one past the end, where reads return 0 bytes.
    pos_ = off;
    return Status::success();
  }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t count) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    // Checks run in this order: scripted read failure, access mode, alignment, per-offset failure,
    // then short read.
    if (auto c = s_->take(device_, "read")) return Result<std::size_t>::failure(*c);
    if (access_ != Access::Read && access_ != Access::ReadWrite)
      return Result<std::size_t>::failure(err::AccessDenied);
    if (!aligned(count)) return Result<std::size_t>::failure(err::InvalidParameter);
    auto rf = s_->readFailures.find({device_, pos_});
    if (rf != s_->readFailures.end() && !rf->second.empty()) {
      Code c = rf->second.front();
      rf->second.pop_front();
      return Result<std::size_t>::failure(c);
    }
    std::size_t limit = count;
    // A short-read limit is consumed only by a read that gets this far.
    auto sr = s_->shortReads.find({device_, pos_});
    if (sr != s_->shortReads.end()) {
      limit = std::min(limit, sr->second);
      s_->shortReads.erase(sr);
    }
    const auto& bytes = *s_->bytesOf(device_);
    // Example: 1000 bytes, pos_ 512, count 1024 gives n = 488. At or past the end, n is 0 and no
    // error is returned.
    std::size_t n = pos_ >= bytes.size() ? 0 : std::min<std::uint64_t>(limit, bytes.size() - pos_);
    if (n) std::memcpy(buf, bytes.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<std::size_t> write(const std::uint8_t* buf, std::size_t count) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = s_->take(device_, "write")) return Result<std::size_t>::failure(*c);
    if (access_ != Access::Write && access_ != Access::ReadWrite)
      return Result<std::size_t>::failure(err::AccessDenied);
    if (!aligned(count)) return Result<std::size_t>::failure(err::InvalidParameter);
    // Writing nothing neither grows the device nor touches the buffer.
    if (count == 0) return count;
    auto& bytes = *s_->bytesOf(device_);
    // Writing past the end grows the device with zero bytes: pos_ 1024 on 512 bytes with count 512
    // gives 1536 bytes, with 512..1023 zero.
    if (bytes.size() < pos_ + count) bytes.resize(pos_ + count);
    std::memcpy(bytes.data() + pos_, buf, count);
    pos_ += count;
    return count;
  }

  Status close() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (closed_) return Status::success();
    closed_ = true;
    // The share is released before a scripted close failure is returned, so a failed close still
    // frees sharing; a second close consumes nothing.
    s_->release(device_, share_);
    if (auto c = s_->take(device_, "close")) return Status::failure(*c);
    return Status::success();
  }

 protected:
  bool aligned(std::size_t count) const {
    // Only unbuffered handles are checked; both position and count must be multiples of the sector
    // size, so a count of 0 passes.
    return !flags_.unbuffered || (pos_ % sector_ == 0 && count % sector_ == 0);
  }
  // A scripted failure of op, consumed.
  std::optional<Code> fault(const std::string& op) { return s_->take(device_, op); }

  StatePtr s_;
  std::string device_;

 private:
  Access access_;
  Share share_;
  OpenFlags flags_;
  std::uint32_t sector_;
  std::uint64_t pos_ = 0;
  bool closed_ = false;
};

class FakeDiskHandle : public FakeHandle<Disk> {
 public:
  using FakeHandle::FakeHandle;

  Result<DiskGeometry> geometry() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("geometry")) return Result<DiskGeometry>::failure(*c);
    return s_->disk(device_)->geometry;
  }
  Result<std::uint64_t> size() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("size")) return Result<std::uint64_t>::failure(*c);
    const FakeDisk& d = *s_->disk(device_);
    // A size of 0 falls back to the byte count.
    return d.size ? d.size : d.bytes.size();
  }
  Result<DiskLayout> layout(std::size_t maxEntries) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("layout")) return Result<DiskLayout>::failure(*c);
    const FakeDisk& d = *s_->disk(device_);
    // GPT is reported before the entry limit is checked.
    if (d.gpt) return Result<DiskLayout>::failure(err::NotSupported);
    // No partial layout is returned; the entries must all fit in maxEntries.
    if (d.layout.entries.size() > maxEntries)
      return Result<DiskLayout>::failure(err::InsufficientBuffer);
    return d.layout;
  }
  Status rereadPartitionTable() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("reread")) return Status::failure(*c);
    return Status::success();
  }
};

class FakeVolumeHandle : public FakeHandle<VolumeHandle> {
 public:
  using FakeHandle::FakeHandle;

  Result<std::uint64_t> length() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("length")) return Result<std::uint64_t>::failure(*c);
    const FakeVolume& v = *s_->volume(device_);
    // The length is the explicit value, else the sum of the extents, else the byte count; extents
    // of 4096 and 8192 give 12288.
    if (v.length) return v.length;
    std::uint64_t sum = 0;
    for (const auto& e : v.extents) sum += e.length;
    return sum ? sum : v.bytes.size();
  }
  Result<std::vector<Extent>> extents(std::size_t maxExtents) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("extents")) return Result<std::vector<Extent>>::failure(*c);
    const FakeVolume& v = *s_->volume(device_);
    // No partial list is returned; more extents than maxExtents gives MoreData.
    if (v.extents.size() > maxExtents) return Result<std::vector<Extent>>::failure(err::MoreData);
    return v.extents;
  }
  Result<NtfsGeometry> ntfsGeometry() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("ntfsGeometry")) return Result<NtfsGeometry>::failure(*c);
    const FakeVolume& v = *s_->volume(device_);
    if (!v.ntfs) return Result<NtfsGeometry>::failure(err::InvalidFunction);
    return *v.ntfs;
  }
  Result<BitmapChunk> allocation(std::uint64_t fromCluster, std::uint64_t maxBits) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = fault("allocation")) return Result<BitmapChunk>::failure(*c);
    const FakeVolume& v = *s_->volume(device_);
    if (!v.ntfs) return Result<BitmapChunk>::failure(err::InvalidFunction);
    BitmapChunk chunk;
    // The start is rounded down to a multiple of 8 so the bits begin on a bitmap byte; fromCluster
    // 13 gives start 8.
    chunk.start = fromCluster & ~std::uint64_t{7};
    if (chunk.start >= v.ntfs->totalClusters) return Result<BitmapChunk>::failure(err::InvalidParameter);
    chunk.bitsToEnd = v.ntfs->totalClusters - chunk.start;
    // bitsToEnd counts from the rounded start, so more is true whenever clusters remain beyond
    // maxBits.
    chunk.more = chunk.bitsToEnd > maxBits;
    std::uint64_t n = std::min(chunk.bitsToEnd, maxBits);
    // Rounded up to whole bytes: n = 20 gives 3 bytes, whose last 4 bits lie past n. Bytes beyond
    // the bitmap read as zero.
    chunk.bits.assign((n + 7) / 8, 0);
    for (std::size_t i = 0; i < chunk.bits.size(); ++i) {
      std::size_t src = chunk.start / 8 + i;
      if (src < v.bitmap.size()) chunk.bits[i] = v.bitmap[src];
    }
    return chunk;
  }
};

class FakeVolumeFile : public VolumeFile {
 public:
  FakeVolumeFile(StatePtr s, std::string device, FakeFile file)
      : s_(std::move(s)), device_(std::move(device)), file_(std::move(file)) {}

  Result<RunChunk> runs(std::uint64_t fromVcn, std::size_t maxRuns) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = s_->take(device_, "runs")) return Result<RunChunk>::failure(*c);
    if (file_.resident || file_.runs.empty()) return Result<RunChunk>::failure(err::HandleEof);
    RunChunk chunk;
    chunk.startVcn = file_.startVcn;
    auto first = file_.runs.begin();
    // Skips runs ending at or before fromVcn, and each skip moves startVcn to that run's end. With
    // startVcn 0, runs ending at 10 and 30 and fromVcn 15, the chunk starts at VCN 10 with the
    // second run.
    while (first != file_.runs.end() && first->nextVcn <= fromVcn) {
      chunk.startVcn = first->nextVcn;
      ++first;
    }
    // A fromVcn at or past the last run's end gives HandleEof, as do resident files and files with
    // no runs.
    if (first == file_.runs.end()) return Result<RunChunk>::failure(err::HandleEof);
    std::size_t left = static_cast<std::size_t>(file_.runs.end() - first);
    chunk.more = left > maxRuns;
    chunk.runs.assign(first, first + std::min(left, maxRuns));
    return chunk;
  }

 private:
  StatePtr s_;
  std::string device_;
  FakeFile file_;
};

// Walks the volume names copied when volumes() was called. Its failures are scripted under
// "volumes".
class FakeCursor : public VolumeCursor {
 public:
  FakeCursor(StatePtr s, std::vector<std::string> names)
      : s_(std::move(s)), names_(std::move(names)) {}
  Result<std::string> next() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (auto c = s_->take("volumes", "next")) return Result<std::string>::failure(*c);
    if (at_ >= names_.size()) return Result<std::string>::failure(err::NoMoreFiles);
    return names_[at_++];
  }
  Status close() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    // Closing changes nothing but consumes a scripted closeEnum failure.
    if (auto c = s_->take("volumes", "closeEnum")) return Status::failure(*c);
    return Status::success();
  }

 private:
  StatePtr s_;
  std::vector<std::string> names_;
  std::size_t at_ = 0;
};

}  // namespace

FakeStorage::FakeStorage() : state_(std::make_shared<State>()) {}
FakeStorage::~FakeStorage() = default;

void FakeStorage::addDisk(std::uint32_t number, FakeDisk disk) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Replaces any disk already added under the same number.
  state_->disks[number] = std::move(disk);
}

void FakeStorage::addVolume(FakeVolume volume) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Duplicates are kept: both enumerate, and lookups find the first.
  state_->volumes.push_back(std::move(volume));
}

void FakeStorage::addSnapshot(const std::string& deviceName, FakeVolume volume) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // guidPath is overwritten with the device name, so lookups and openOnVolume prefixes use that
  // name. The kind is forced to NoRootDir, and a snapshot added under the same name is replaced.
  volume.guidPath = deviceName;
  volume.kind = DriveKind::NoRootDir;
  state_->snapshots[deviceName] = std::move(volume);
}

void FakeStorage::fail(const std::string& device, const std::string& op, Code code, int times) {
  std::lock_guard<std::mutex> l(state_->mutex);
  auto& q = state_->failures[{device, op}];
  // A times of 0 or less scripts nothing; new codes queue behind failures already scripted.
  for (int i = 0; i < times; ++i) q.push_back(code);
}

void FakeStorage::failReadAt(const std::string& device, std::uint64_t offset,
                             std::vector<Code> codes) {
  std::lock_guard<std::mutex> l(state_->mutex);
  auto& q = state_->readFailures[{device, offset}];
  q.insert(q.end(), codes.begin(), codes.end());
}

void FakeStorage::shortReadAt(const std::string& device, std::uint64_t offset,
                              std::size_t count) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Replaces any earlier limit at the same offset.
  state_->shortReads[{device, offset}] = count;
}

std::vector<OpenRecord> FakeStorage::opens() const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->opens;
}

std::vector<std::uint8_t> FakeStorage::bytes(const std::string& device) const {
  std::lock_guard<std::mutex> l(state_->mutex);
  auto* b = state_->bytesOf(device);
  // An unknown device gives an empty vector.
  return b ? *b : std::vector<std::uint8_t>{};
}

Result<std::unique_ptr<Disk>> FakeStorage::openDisk(const std::string& name, Access access,
                                                    Share share, OpenFlags flags) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Recorded before any check, so opens() lists failed opens too. The checks then run in order:
  // scripted failure, existence, sharing.
  state_->opens.push_back({name, access, share, flags});
  if (auto c = state_->take(name, "open")) return Result<std::unique_ptr<Disk>>::failure(*c);
  FakeDisk* d = state_->disk(name);
  if (!d) return Result<std::unique_ptr<Disk>>::failure(err::FileNotFound);
  if (!state_->admit(name, share)) return Result<std::unique_ptr<Disk>>::failure(err::SharingViolation);
  return std::unique_ptr<Disk>(
      new FakeDiskHandle(state_, name, access, share, flags, d->geometry.bytesPerSector));
}

Result<std::unique_ptr<VolumeHandle>> FakeStorage::openVolume(const std::string& name,
                                                              Access access, Share share,
                                                              OpenFlags flags) {
  using R = Result<std::unique_ptr<VolumeHandle>>;
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->opens.push_back({name, access, share, flags});
  if (auto c = state_->take(name, "open")) return R::failure(*c);
  if (!state_->volume(name)) return R::failure(err::FileNotFound);
  if (!state_->admit(name, share)) return R::failure(err::SharingViolation);
  // Volume handles use a fixed 512-byte sector for the unbuffered alignment check.
  return std::unique_ptr<VolumeHandle>(new FakeVolumeHandle(state_, name, access, share, flags, 512));
}

Result<std::unique_ptr<VolumeFile>> FakeStorage::openOnVolume(const std::string& path,
                                                              Access access, Share share) {
  using R = Result<std::unique_ptr<VolumeFile>>;
  std::lock_guard<std::mutex> l(state_->mutex);
  // File opens are recorded with default flags. Access and share are recorded only; they are
  // neither checked nor admitted against other handles.
  state_->opens.push_back({path, access, share, OpenFlags{}});
  auto split = [&](FakeVolume& v) -> std::optional<std::string> {
    std::string dev = lower(stripSlashes(v.guidPath));
    std::string p = lower(path);
    // The path must begin with the stripped guidPath followed by a backslash. The remainder keeps
    // that backslash: volume "V\" and path "v\Pagefile.sys" give "\pagefile.sys".
    if (p.size() > dev.size() && p.compare(0, dev.size(), dev) == 0 && p[dev.size()] == '\\')
      return p.substr(dev.size());
    return std::nullopt;
  };
  auto open = [&](FakeVolume& v, const std::string& rel) -> R {
    std::string device = stripSlashes(v.guidPath);
    // The open failure is scripted under the volume's device name without its trailing backslash.
    if (auto c = state_->take(device, "open")) return R::failure(*c);
    for (const auto& [name, file] : v.files) {
      if (lower(name) != rel) continue;
      if (file.directory) return R::failure(err::AccessDenied);
      return std::unique_ptr<VolumeFile>(new FakeVolumeFile(state_, device, file));
    }
    return R::failure(err::FileNotFound);
  };
  // The first volume whose prefix matches decides the result, searching enumerated volumes before
  // snapshots. With no prefix match the result is PathNotFound; with a match but no such file it
  // is FileNotFound.
  for (auto& v : state_->volumes)
    if (auto rel = split(v)) return open(v, *rel);
  for (auto& [name, v] : state_->snapshots)
    if (auto rel = split(v)) return open(v, *rel);
  return R::failure(err::PathNotFound);
}

Result<std::unique_ptr<VolumeCursor>> FakeStorage::volumes() {
  using R = Result<std::unique_ptr<VolumeCursor>>;
  std::lock_guard<std::mutex> l(state_->mutex);
  if (auto c = state_->take("volumes", "first")) return R::failure(*c);
  // With no volumes the result is NoMoreFiles rather than an empty cursor; snapshots never
  // enumerate.
  if (state_->volumes.empty()) return R::failure(err::NoMoreFiles);
  std::vector<std::string> names;
  for (const auto& v : state_->volumes) names.push_back(v.guidPath);
  return std::unique_ptr<VolumeCursor>(new FakeCursor(state_, std::move(names)));
}

DriveKind FakeStorage::driveKind(const std::string& path) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // Only paths ending in a backslash can match, against a guidPath as stored or a mount point.
  // Snapshots never match.
  if (path.empty() || path.back() != '\\') return DriveKind::NoRootDir;
  for (const auto& v : state_->volumes) {
    if (lower(v.guidPath) == lower(path)) return v.kind;
    for (const auto& m : v.mountPoints)
      if (lower(m) == lower(path)) return v.kind;
  }
  return DriveKind::NoRootDir;
}

Result<std::string> FakeStorage::fileSystemName(const std::string& root) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // The failure is keyed by the root without trailing backslashes. The root itself must end in
  // one, and an empty fileSystem gives UnrecognizedVolume.
  if (auto c = state_->take(stripSlashes(root), "fileSystemName"))
    return Result<std::string>::failure(*c);
  if (!root.empty() && root.back() == '\\')
    for (const auto& v : state_->volumes)
      if (lower(v.guidPath) == lower(root) && !v.fileSystem.empty()) return v.fileSystem;
  return Result<std::string>::failure(err::UnrecognizedVolume);
}

Result<std::string> FakeStorage::volumeAt(const std::string& mountPoint) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // The failure is keyed by the mount point exactly as given; a match returns the guidPath as
  // stored.
  if (auto c = state_->take(mountPoint, "volumeAt")) return Result<std::string>::failure(*c);
  for (const auto& v : state_->volumes) {
    if (lower(v.guidPath) == lower(mountPoint)) return v.guidPath;
    for (const auto& m : v.mountPoints)
      if (lower(m) == lower(mountPoint)) return v.guidPath;
  }
  return Result<std::string>::failure(err::FileNotFound);
}

// No scripted failures apply here, and snapshots are not found.
Result<std::vector<std::string>> FakeStorage::mountPoints(const std::string& volume) {
  std::lock_guard<std::mutex> l(state_->mutex);
  for (const auto& v : state_->volumes)
    if (lower(v.guidPath) == lower(volume)) return v.mountPoints;
  return Result<std::vector<std::string>>::failure(err::FileNotFound);
}

Result<std::string> FakeStorage::mountPointOf(const std::string& path) {
  std::lock_guard<std::mutex> l(state_->mutex);
  std::string best;
  for (const auto& v : state_->volumes)
    for (const auto& m : v.mountPoints)
      if (m.size() > best.size() && lower(path).compare(0, m.size(), lower(m)) == 0) best = m;
  if (!best.empty()) return best;
  // With no mount point, a drive-letter path falls back to its root, so "E:\foo" gives "E:\";
  // anything else is InvalidName.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return path.substr(0, 2) + "\\";
  return Result<std::string>::failure(err::InvalidName);
}

}  // namespace platform::fake
