/*
 * Implements disk, volume, file-on-volume and volume-enumeration handles over a machine root, with
 * faults injected from the machine's fault table keyed by device name and operation. LinuxStorage
 * resolves a name to a machine disk or volume, opens its bytes, takes a share lock and wraps the
 * result in a DeviceHandle subclass. DeviceHandle enforces closure, access, the position and
 * unbuffered alignment before the subclass moves bytes. Writes go through a MachineWriter the
 * handle makes at its first write, whose callback lets the disk or volume record which volume
 * sectors changed. Snapshot volumes are read through openReadable and have no live bytes, so
 * writes to them are refused.
 */
#include "platform/linux/linux_storage.h"

#include <algorithm>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "platform/linux/change_feed.h"
#include "platform/linux/disk_volumes.h"
#include "platform/linux/fault_table.h"
#include "platform/linux/host_file.h"
#include "platform/linux/machine_disks.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/machine_writer.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs_boot_sector.h"
#include "platform/linux/partition_tables.h"
#include "platform/linux/share_lock.h"
#include "platform/linux/snapshot_bytes.h"
#include "platform/platform.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

// ReadWrite satisfies both checks.
bool canRead(Access a) { return a == Access::Read || a == Access::ReadWrite; }
bool canWrite(Access a) { return a == Access::Write || a == Access::ReadWrite; }

// What every device handle shares: the position, the access and share
// rules, the unbuffered alignment rule and the injected faults. Derived
// classes move the bytes.
template <class Base>
class DeviceHandle : public Base {
 public:
  // The fault table is built from the root, so injected faults are looked up per handle name.
  DeviceHandle(fs::path root, std::string name, Access access, OpenFlags flags,
               std::uint32_t sectorSize, ShareLock lock)
      : root_(std::move(root)), name_(std::move(name)), faults_(root_), access_(access),
        flags_(flags), sectorSize_(sectorSize), lock_(std::move(lock)) {}

  // Any offset is accepted; only an injected fault makes seek fail.
  Status seek(std::uint64_t byteOffset) override {
    if (auto c = fault("seek")) return Status::failure(*c);
    pos_ = byteOffset;
    return Status::success();
  }

  // Checks run in order closed, access, injected fault, alignment; the fault is taken with the
  // position and count, so it can target one transfer.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t count) override {
    using R = Result<std::size_t>;
    if (closed_) return R::failure(err::InvalidHandle);
    if (!canRead(access_)) return R::failure(err::AccessDenied);
    if (auto c = faults_.take(name_, "read", pos_, count)) return R::failure(*c);
    if (!aligned(count)) return R::failure(err::InvalidParameter);
    auto r = readBytes(pos_, buf, count);
    // The position advances by the bytes actually transferred, which can be fewer than asked.
    if (r) pos_ += r.value();
    return r;
  }

  Result<std::size_t> write(const std::uint8_t* buf, std::size_t count) override {
    using R = Result<std::size_t>;
    if (closed_) return R::failure(err::InvalidHandle);
    if (!canWrite(access_)) return R::failure(err::AccessDenied);
    if (auto c = faults_.take(name_, "write", pos_, count)) return R::failure(*c);
    if (!aligned(count)) return R::failure(err::InvalidParameter);
    auto r = writeBytes(pos_, buf, count);
    if (r) pos_ += r.value();
    return r;
  }

  // Closing twice succeeds. The share lock and the subclass's resources are released before the
  // close fault is checked, so an injected close failure still leaves the handle closed.
  Status close() override {
    if (closed_) return Status::success();
    closed_ = true;
    lock_.release();
    release();
    if (auto c = fault("close")) return Status::failure(*c);
    return Status::success();
  }

 protected:
  virtual Result<std::size_t> readBytes(std::uint64_t off, std::uint8_t* buf, std::size_t n) = 0;
  virtual Result<std::size_t> writeBytes(std::uint64_t off, const std::uint8_t* buf,
                                         std::size_t n) = 0;
  // Called under the machine write lock before the bytes reach the device.
  virtual void wrote(std::uint64_t, std::uint64_t) {}
  // Frees what a derived class keeps open; runs once, at the first close.
  virtual void release() {}

  // Writes through the machine's one writer, which calls wrote().
  Result<std::size_t> writeThrough(VolumeBytes& bytes, std::uint64_t off, const std::uint8_t* buf,
                                   std::size_t n) {
    // The writer is made lazily and kept for later writes on this handle.
    if (!writer_) writer_ = std::make_unique<MachineWriter>(root_);
    // The callback forwards each written range to wrote(), which the disk and volume use to record
    // changed sectors.
    return writer_->write(bytes, off, buf, n, [this](std::uint64_t at, std::uint64_t len) { wrote(at, len); });
  }

  // Returns the injected error for this handle's name and operation, if any.
  std::optional<Code> fault(const std::string& op) { return faults_.take(name_, op); }
  bool isClosed() const { return closed_; }

  fs::path root_;
  std::string name_;

 private:
  // Only unbuffered handles are checked. With 512-byte sectors, position 1024 and count 4096 pass,
  // while count 100 fails with InvalidParameter.
  bool aligned(std::size_t count) const {
    return !flags_.unbuffered || (pos_ % sectorSize_ == 0 && count % sectorSize_ == 0);
  }

  FaultTable faults_;
  Access access_;
  OpenFlags flags_;
  std::uint32_t sectorSize_;
  ShareLock lock_;
  std::unique_ptr<MachineWriter> writer_;  // made at the first write
  std::uint64_t pos_ = 0;
  bool closed_ = false;
};

// A physical drive backed by a host file or block device; its volumes are used to map disk writes
// onto volume sectors.
class LinuxDisk final : public DeviceHandle<Disk> {
 public:
  LinuxDisk(fs::path root, std::string name, Access access, OpenFlags flags, MachineDisk disk,
            HostFile file, ShareLock lock)
      : DeviceHandle(std::move(root), std::move(name), access, flags, disk.sectorSize,
                     std::move(lock)),
        disk_(std::move(disk)), file_(std::move(file)), volumes_(root_, disk_.number) {}
  // Closing in the destructor releases the share lock even if the caller never closed.
  ~LinuxDisk() override { close(); }

  Result<DiskGeometry> geometry() override {
    using R = Result<DiskGeometry>;
    // check() rejects both injected faults and a drive that is not ready.
    if (auto c = check("geometry")) return R::failure(*c);
    auto bytes = file_.size();
    if (!bytes) return R(bytes.status());
    DiskGeometry g;
    g.media = disk_.media;
    g.bytesPerSector = disk_.sectorSize;
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    // The geometry is synthetic: 255 heads and 63 sectors per track. A 1 GiB image with 512-byte
    // sectors gives 1073741824 / 8225280 = 130 cylinders, the remainder dropped.
    g.cylinders = *bytes / (255ull * 63ull * disk_.sectorSize);
    return g;
  }

  Result<std::uint64_t> size() override {
    if (auto c = check("size")) return Result<std::uint64_t>::failure(*c);
    return file_.size();
  }

  Result<DiskLayout> layout(std::size_t maxEntries) override {
    if (auto c = check("layout")) return Result<DiskLayout>::failure(*c);
    // The layout is parsed from the drive's own bytes, up to maxEntries partitions.
    return legacyLayout(MachineDisk::reader(file_), disk_.sectorSize, maxEntries);
  }

  Status rereadPartitionTable() override {
    if (auto c = check("reread")) return Status::failure(*c);
    // Volumes of an image are derived afresh at every enumeration.
    if (file_.isBlockDevice() && ::ioctl(file_.fd(), BLKRRPART) != 0)
      return Status::failure(fromErrno(errno));
    return Status::success();
  }

 protected:
  Result<std::size_t> readBytes(std::uint64_t off, std::uint8_t* buf, std::size_t n) override {
    // A drive that is not ready fails every read and write with NotReady.
    if (!disk_.ready) return Result<std::size_t>::failure(err::NotReady);
    return file_.readAt(off, buf, n);
  }

  Result<std::size_t> writeBytes(std::uint64_t off, const std::uint8_t* buf,
                                 std::size_t n) override {
    if (!disk_.ready) return Result<std::size_t>::failure(err::NotReady);
    // Opened once, as one segment covering the drive's size at the first write, and reused for the
    // handle's life.
    if (!bytes_) {
      // Nothing is written past the end of the drive: the count comes up short.
      auto size = file_.size();
      if (!size) return Result<std::size_t>(size.status());
      auto bytes = VolumeBytes::open({Segment{disk_.path, 0, *size}}, true);
      if (!bytes) return Result<std::size_t>(bytes.status());
      bytes_ = std::move(*bytes);
    }
    return writeThrough(*bytes_, off, buf, n);
  }

  void wrote(std::uint64_t off, std::uint64_t n) override {
    // The filter below each volume sees the part of a write that lands in
    // any of its extents, in sectors of the volume.
    for (const auto& v : volumes_.after(off, n))
      for (const auto& [from, to] : v.rangesOnDisk(disk_.number, off, n))
        recordVolumeWrite(v.device, from, to - from, v.sectorSize);
  }

 private:
  // An injected fault wins over NotReady when both apply.
  std::optional<Code> check(const std::string& op) {
    if (auto c = fault(op)) return c;
    if (!disk_.ready) return err::NotReady;
    return std::nullopt;
  }

  MachineDisk disk_;
  HostFile file_;
  std::shared_ptr<VolumeBytes> bytes_;  // the drive's bytes for writes
  DiskVolumes volumes_;
};

// A volume or snapshot device; reads come from bytes_, writes from live_, and the file system is
// mounted lazily for allocation queries.
class LinuxVolume final : public DeviceHandle<VolumeHandle> {
 public:
  // `live` is the volume's own bytes, for writes; none for a snapshot device.
  LinuxVolume(fs::path root, std::string name, Access access, OpenFlags flags, MachineVolume v,
              std::shared_ptr<ByteSource> bytes, std::shared_ptr<VolumeBytes> live, ShareLock lock,
              std::shared_ptr<Ntfs> ntfs)
      : DeviceHandle(std::move(root), std::move(name), access, flags, v.sectorSize,
                     std::move(lock)),
        volume_(std::move(v)), bytes_(std::move(bytes)), live_(std::move(live)), ntfs_(std::move(ntfs)) {}
  ~LinuxVolume() override { close(); }

  Result<std::uint64_t> length() override {
    if (auto c = fault("length")) return Result<std::uint64_t>::failure(*c);
    // The length is that of the byte source, which for a snapshot is the snapshot's view.
    return bytes_->size();
  }

  Result<std::vector<Extent>> extents(std::size_t maxExtents) override {
    using R = Result<std::vector<Extent>>;
    if (auto c = fault("extents")) return R::failure(*c);
    // A volume with no recorded extents fails with InvalidFunction; more extents than maxExtents
    // fail with MoreData, returning none.
    if (volume_.extents.empty()) return R::failure(err::InvalidFunction);
    if (volume_.extents.size() > maxExtents) return R::failure(err::MoreData);
    return volume_.extents;
  }

  Result<NtfsGeometry> ntfsGeometry() override {
    // The injected fault is checked before the closed state.
    if (auto c = fault("ntfsGeometry")) return Result<NtfsGeometry>::failure(*c);
    if (isClosed()) return Result<NtfsGeometry>::failure(err::InvalidHandle);
    // From the boot sector, as the file system answers it: a volume whose
    // metadata is half written still has its geometry.
    return bootSectorGeometry(*bytes_);
  }

  Result<BitmapChunk> allocation(std::uint64_t fromCluster, std::uint64_t maxBits) override {
    if (auto c = fault("allocation")) return Result<BitmapChunk>::failure(*c);
    auto fsv = mounted();
    if (!fsv) return Result<BitmapChunk>(fsv.status());
    // The bitmap comes from the mounted file system, starting at fromCluster and limited to
    // maxBits.
    return (*fsv)->allocation(fromCluster, maxBits);
  }

 protected:
  // Reads go through bytes_, the live bytes for a volume or the snapshot view for a snapshot
  // device.
  Result<std::size_t> readBytes(std::uint64_t off, std::uint8_t* buf, std::size_t n) override {
    return bytes_->readAt(off, buf, n);
  }
  Result<std::size_t> writeBytes(std::uint64_t off, const std::uint8_t* buf,
                                 std::size_t n) override {
    if (!live_) return Result<std::size_t>::failure(err::AccessDenied);  // a snapshot is read-only
    fs_.reset();  // the file system may change under a mounted reader
    return writeThrough(*live_, off, buf, n);
  }
  void wrote(std::uint64_t off, std::uint64_t n) override {
    // Only volumes with a GUID have their writes recorded; the offset is already in the volume's
    // own coordinates.
    if (!volume_.guid.empty()) recordVolumeWrite(volume_.device, off, n, volume_.sectorSize);
  }
  // Dropping the mount at close means later calls must not reuse it.
  void release() override { fs_.reset(); }

 private:
  // Mounts on first use and caches the mount until a write or close drops it.
  Result<NtfsVolume*> mounted() {
    if (isClosed()) return Result<NtfsVolume*>::failure(err::InvalidHandle);
    if (!fs_) {
      auto m = ntfs_->mount(bytes_);
      if (!m) return Result<NtfsVolume*>(m.status());
      fs_ = std::move(*m);
    }
    return fs_.get();
  }

  MachineVolume volume_;
  std::shared_ptr<ByteSource> bytes_;
  std::shared_ptr<VolumeBytes> live_;
  std::shared_ptr<Ntfs> ntfs_;
  std::unique_ptr<NtfsVolume> fs_;
};

// A volume file keeps its file system mounted for as long as it lives.
class LinuxVolumeFile final : public VolumeFile {
 public:
  // Owns the mounted file system the file was opened from, so the file stays usable for the
  // handle's life.
  LinuxVolumeFile(fs::path root, std::string name, std::unique_ptr<NtfsVolume> fsv,
                  std::unique_ptr<VolumeFile> file)
      : faults_(std::move(root)), name_(std::move(name)), fs_(std::move(fsv)),
        file_(std::move(file)) {}
  ~LinuxVolumeFile() override {
    // The file is released before the file system it belongs to.
    file_.reset();
    fs_.reset();
  }
  Result<RunChunk> runs(std::uint64_t fromVcn, std::size_t maxRuns) override {
    // Fault lookups use the full path the file was opened with.
    if (auto c = faults_.take(name_, "runs")) return Result<RunChunk>::failure(*c);
    return file_->runs(fromVcn, maxRuns);
  }

 private:
  FaultTable faults_;
  std::string name_;
  std::unique_ptr<NtfsVolume> fs_;
  std::unique_ptr<VolumeFile> file_;
};

class LinuxCursor final : public VolumeCursor {
 public:
  LinuxCursor(fs::path root, std::vector<std::string> names)
      : faults_(std::move(root)), names_(std::move(names)) {}
  Result<std::string> next() override {
    // Faults for enumeration are keyed by the fixed name "volumes"; past the last name the cursor
    // fails with NoMoreFiles.
    if (auto c = faults_.take("volumes", "next")) return Result<std::string>::failure(*c);
    if (at_ >= names_.size()) return Result<std::string>::failure(err::NoMoreFiles);
    return names_[at_++];
  }
  Status close() override {
    // Closing only reports an injected fault; the names stay in memory.
    if (auto c = faults_.take("volumes", "closeEnum")) return Status::failure(*c);
    return Status::success();
  }

 private:
  FaultTable faults_;
  std::vector<std::string> names_;
  std::size_t at_ = 0;
};

bool endsWithBackslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

// Case-insensitive prefix test through sameText.
bool startsWithText(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && sameText(s.substr(0, prefix.size()), prefix);
}

// The volume a root name ("\\?\Volume{g}\", "X:\", a mounted folder "\")
// stands for.
std::optional<MachineVolume> volumeOfRoot(const fs::path& root, const std::string& name) {
  // A root name must end in a backslash; anything else names no volume.
  if (!endsWithBackslash(name)) return std::nullopt;
  // GUID names are looked up directly; other names must match a mount-table entry exactly,
  // ignoring case.
  if (startsWithText(name, "\\\\?\\Volume{")) return findVolume(root, name);
  for (const auto& [point, guid] : MountTable(root).mounts())
    if (sameText(point, name)) return findVolume(root, "\\\\?\\Volume" + guid);
  return std::nullopt;
}

// Splits "<device>\<path in the volume>" into the volume and the path.
std::optional<std::pair<MachineVolume, std::string>> splitOnVolume(const fs::path& root,
                                                                    const std::string& path) {
  // For "\\?\Volume{abc}\dir\f" the search starts past the leading "\\?\" and finds the backslash
  // after the brace, giving volume "\\?\Volume{abc}" and path "\dir\f".
  std::size_t cut = std::string::npos;
  if (startsWithText(path, snapshotPrefix())) {
    cut = path.find('\\', snapshotPrefix().size());
  } else if (startsWithText(path, "\\\\?\\Volume{")) {
    cut = path.find('\\', 4);
  } else if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
    // For "C:\dir\f" the drive root "C:\" is resolved through the mount table and the path kept is
    // "\dir\f".
    auto v = volumeOfRoot(root, path.substr(0, 3));
    if (!v) return std::nullopt;
    return std::make_pair(std::move(*v), path.substr(2));
  }
  // A device name with nothing after it has no path in the volume and is rejected.
  if (cut == std::string::npos) return std::nullopt;
  auto v = findVolume(root, path.substr(0, cut));
  if (!v) return std::nullopt;
  return std::make_pair(std::move(*v), path.substr(cut));
}

}  // namespace

LinuxStorage::LinuxStorage(std::shared_ptr<Ntfs> ntfs, std::optional<fs::path> root)
    : ntfs_(std::move(ntfs)), root_(std::move(root)) {}

// An explicit root overrides the machine's default root.
fs::path LinuxStorage::root() const { return root_ ? *root_ : machineRoot(); }

Result<std::unique_ptr<Disk>> LinuxStorage::openDisk(const std::string& name, Access access,
                                                     Share share, OpenFlags flags) {
  using R = Result<std::unique_ptr<Disk>>;
  fs::path r = root();
  // Every open checks its injected fault before validating the name, so a fault fires even for
  // unknown devices.
  if (auto c = FaultTable(r).take(name, "open")) return R::failure(*c);
  auto n = parseDiskName(name);
  if (!n) return R::failure(err::FileNotFound);
  auto disk = findDisk(r, *n);
  if (!disk) return R::failure(err::FileNotFound);
  // The host file is opened writable only when the access allows writing.
  auto file = HostFile::open(disk->path, canWrite(access));
  if (!file) return R(file.status());
  // Share locks are keyed by the drive number, so two names for the same drive conflict.
  auto lock = ShareLock::acquire(r, "PHYSICALDRIVE" + std::to_string(*n), share);
  if (!lock) return R(lock.status());
  return std::unique_ptr<Disk>(new LinuxDisk(r, name, access, flags, std::move(*disk),
                                             std::move(*file), std::move(*lock)));
}

Result<std::unique_ptr<VolumeHandle>> LinuxStorage::openVolume(const std::string& name,
                                                               Access access, Share share,
                                                               OpenFlags flags) {
  using R = Result<std::unique_ptr<VolumeHandle>>;
  fs::path r = root();
  if (auto c = FaultTable(r).take(name, "open")) return R::failure(*c);
  // The device name has no trailing backslash; with one it names the root
  // directory, which only opens with backup semantics.
  if (endsWithBackslash(name) && !flags.backupSemantics) return R::failure(err::AccessDenied);
  auto v = findVolume(r, name);
  if (!v) return R::failure(err::FileNotFound);
  std::shared_ptr<ByteSource> bytes;
  std::shared_ptr<VolumeBytes> live;
  // A volume without a snapshot reads and writes the same bytes object; a snapshot gets only a
  // readable source and no live bytes.
  if (v->snapshot.empty()) {
    auto opened = VolumeBytes::open(v->segments, canWrite(access));
    if (!opened) return R(opened.status());
    live = *opened;
    bytes = live;
  } else {
    auto opened = openReadable(r, *v);
    if (!opened) return R(opened.status());
    bytes = std::move(*opened);
  }
  // The lock is taken after the bytes open, so a share conflict drops the opened bytes with the
  // result.
  auto lock = ShareLock::acquire(r, v->lockName(), share);
  if (!lock) return R(lock.status());
  return std::unique_ptr<VolumeHandle>(new LinuxVolume(r, name, access, flags, std::move(*v), std::move(bytes),
                                                       std::move(live), std::move(*lock), ntfs_));
}

Result<std::unique_ptr<VolumeFile>> LinuxStorage::openOnVolume(const std::string& path,
                                                               Access, Share) {
  using R = Result<std::unique_ptr<VolumeFile>>;
  fs::path r = root();
  if (auto c = FaultTable(r).take(path, "open")) return R::failure(*c);
  auto where = splitOnVolume(r, path);
  if (!where) return R::failure(err::PathNotFound);
  auto bytes = openReadable(r, where->first);
  if (!bytes) return R(bytes.status());
  // Each call mounts the file system afresh; the mount moves into the returned handle together
  // with the file.
  auto fsv = ntfs_->mount(*bytes);
  if (!fsv) return R(fsv.status());
  auto file = (*fsv)->openFile(where->second);
  if (!file) return R(file.status());
  return std::unique_ptr<VolumeFile>(
      new LinuxVolumeFile(r, path, std::move(*fsv), std::move(*file)));
}

Result<std::unique_ptr<VolumeCursor>> LinuxStorage::volumes() {
  using R = Result<std::unique_ptr<VolumeCursor>>;
  fs::path r = root();
  if (auto c = FaultTable(r).take("volumes", "first")) return R::failure(*c);
  std::vector<std::string> names;
  // Volumes are listed by their GUID paths in enumeration order.
  for (const auto& v : enumerateVolumes(r)) names.push_back(v.guidPath());
  // An empty machine fails at the first call rather than returning an empty cursor.
  if (names.empty()) return R::failure(err::NoMoreFiles);
  return std::unique_ptr<VolumeCursor>(new LinuxCursor(r, std::move(names)));
}

DriveKind LinuxStorage::driveKind(const std::string& path) {
  auto v = volumeOfRoot(root(), path);
  // A name that resolves to no volume reports NoRootDir.
  return v ? v->kind : DriveKind::NoRootDir;
}

Result<std::string> LinuxStorage::fileSystemName(const std::string& rootName) {
  using R = Result<std::string>;
  fs::path r = root();
  if (auto c = FaultTable(r).take(rootName, "fileSystemName")) return R::failure(*c);
  auto v = volumeOfRoot(r, rootName);
  // A root-shaped name that resolves to nothing gives PathNotFound; a name without a trailing
  // backslash gives UnrecognizedVolume.
  if (!v) return R::failure(endsWithBackslash(rootName) ? err::PathNotFound
                                                        : err::UnrecognizedVolume);
  auto bytes = openReadable(r, *v);
  if (!bytes) return R(bytes.status());
  // Only the first sector is inspected; a short read falls through to UnrecognizedVolume.
  std::uint8_t boot[512];
  auto got = (*bytes)->readAt(0, boot, sizeof boot);
  if (!got) return R(got.status());
  if (*got == sizeof boot) {
    // Compares the eight-byte, space-padded type label at the given offset of the boot sector.
    auto at = [&](std::size_t off, const char* text) {
      return std::memcmp(boot + off, text, 8) == 0;
    };
    // NTFS is checked first, at offset 3; FAT32 keeps its label at 0x52 and FAT12/16 at 0x36.
    if (at(3, "NTFS    ")) return std::string("NTFS");
    if (at(0x52, "FAT32   ")) return std::string("FAT32");
    if (at(0x36, "FAT16   ")) return std::string("FAT16");
    if (at(0x36, "FAT12   ")) return std::string("FAT12");
  }
  return R::failure(err::UnrecognizedVolume);
}

Result<std::string> LinuxStorage::volumeAt(const std::string& mountPoint) {
  using R = Result<std::string>;
  fs::path r = root();
  if (auto c = FaultTable(r).take(mountPoint, "volumeAt")) return R::failure(*c);
  // A mount point must end in a backslash, and its volume must have a GUID to be named.
  if (!endsWithBackslash(mountPoint)) return R::failure(err::InvalidName);
  auto v = volumeOfRoot(r, mountPoint);
  if (!v || v->guid.empty()) return R::failure(err::FileNotFound);
  return v->guidPath();
}

Result<std::vector<std::string>> LinuxStorage::mountPoints(const std::string& volume) {
  using R = Result<std::vector<std::string>>;
  fs::path r = root();
  // Only GUID names are accepted; drive letters and folders fail with FileNotFound.
  auto v = startsWithText(volume, "\\\\?\\Volume{") ? findVolume(r, volume) : std::nullopt;
  if (!v || v->guid.empty()) return R::failure(err::FileNotFound);
  std::vector<std::string> letters, folders;
  for (const auto& [point, guid] : MountTable(r).mounts()) {
    if (guid != v->guid) continue;
    (point.size() == 3 && point[1] == ':' ? letters : folders).push_back(point);
  }
  // Drive letters come first, then mounted folders, each group in mount-table order.
  letters.insert(letters.end(), folders.begin(), folders.end());
  return letters;
}

Result<std::string> LinuxStorage::mountPointOf(const std::string& path) {
  std::string best;
  // Picks the longest mount point that prefixes the path, ignoring case: with "C:\" and
  // "C:\mnt\data\" mounted, "C:\mnt\data\f" gives "C:\mnt\data\".
  for (const auto& [point, guid] : MountTable(root()).mounts())
    if (point.size() > best.size() && startsWithText(path, point)) best = point;
  if (!best.empty()) return best;
  // Without a matching mount, a GUID path yields its volume root up to the closing brace plus a
  // backslash.
  if (startsWithText(path, "\\\\?\\Volume{")) {
    auto close = path.find('}');
    if (close != std::string::npos) return path.substr(0, close + 1) + "\\";
  }
  // A bare drive prefix such as "D:x" gives "D:\" even when D: is not mounted.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return path.substr(0, 2) + "\\";
  return Result<std::string>::failure(err::InvalidName);
}

}  // namespace platform::host
