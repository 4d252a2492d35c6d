/*
 * Mounts an NTFS volume read-only through libntfs-3g, feeding the library through a table of
 * device callbacks that read from a ByteSource and refuse every write. A shared Mount owns the
 * library volume and the device context. ReaderVolume and each ReaderFile it opens hold that Mount
 * by shared_ptr, so the volume is unmounted only after the last of them is destroyed. Every call
 * into the library, including unmount and inode close in destructors, takes one process-wide
 * mutex.
 */
#include "platform/linux/ntfs_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace platform::host {

namespace {

// libntfs-3g keeps process-wide state; every call into it runs under this.
std::mutex& libraryMutex() {
  static std::mutex m;
  return m;
}

// The device behind a mount: the byte source and a file position.
struct DeviceContext {
  std::shared_ptr<ByteSource> source;
  // The position used by seek and sequential read; pread neither uses nor moves it.
  s64 pos = 0;
};

DeviceContext& context(struct ntfs_device* dev) {
  return *static_cast<DeviceContext*>(dev->d_private);
}

int devOpen(struct ntfs_device* dev, int) {
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}
int devClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
s64 devSeek(struct ntfs_device* dev, s64 offset, int whence) {
  DeviceContext& c = context(dev);
  // SEEK_END counts from the source size. A position that would be negative fails with EINVAL and
  // leaves pos unchanged.
  s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? c.pos : s64(c.source->size());
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  c.pos = base + offset;
  return c.pos;
}
s64 devPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  auto r = context(dev).source->readAt(static_cast<std::uint64_t>(offset),
                                       static_cast<std::uint8_t*>(buf),
                                       static_cast<std::size_t>(count));
  if (!r) {
    errno = EIO;
    return -1;
  }
  // The count may be less than asked for at the end of the source. A failed read becomes -1 with
  // EIO, since the callbacks report errors through errno.
  return static_cast<s64>(r.value());
}
s64 devRead(struct ntfs_device* dev, void* buf, s64 count) {
  s64 n = devPread(dev, buf, count, context(dev).pos);
  // Only the bytes actually read advance the position.
  if (n > 0) context(dev).pos += n;
  return n;
}
s64 devWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}
s64 devPwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}
int devSync(struct ntfs_device*) { return 0; }
int devStat(struct ntfs_device* dev, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0444;
  st->st_size = static_cast<off_t>(context(dev).source->size());
  return 0;
}
int devIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// The initializer is positional, so the callbacks must stay in the field order of
// ntfs_device_operations.
struct ntfs_device_operations deviceOps = {devOpen,   devClose, devSeek,  devRead,  devWrite,
                                           devPread,  devPwrite, devSync, devStat,  devIoctl};

// One mount, shared by the volume and the files opened on it.
struct Mount {
  DeviceContext device;
  ntfs_volume* vol = nullptr;
  ~Mount() {
    std::lock_guard<std::mutex> l(libraryMutex());
    if (vol) ntfs_umount(vol, TRUE);
  }
};

class ReaderFile : public VolumeFile {
 public:
  ReaderFile(std::shared_ptr<Mount> m, ntfs_inode* ni) : mount_(std::move(m)), ni_(ni) {}
  ~ReaderFile() override {
    std::lock_guard<std::mutex> l(libraryMutex());
    // Closed under the library mutex while mount_ still holds the volume, so the inode is closed
    // before its volume is unmounted.
    ntfs_inode_close(ni_);
  }

  Result<RunChunk> runs(std::uint64_t fromVcn, std::size_t maxRuns) override {
    std::lock_guard<std::mutex> l(libraryMutex());
    // The unnamed data stream is opened on each call and closed before returning, so no attribute
    // state is kept between calls.
    ntfs_attr* na = ntfs_attr_open(ni_, AT_DATA, AT_UNNAMED, 0);
    if (!na) return Result<RunChunk>::failure(err::HandleEof);
    Result<RunChunk> out = collect(na, fromVcn, maxRuns);
    ntfs_attr_close(na);
    return out;
  }

 private:
  static Result<RunChunk> collect(ntfs_attr* na, std::uint64_t fromVcn, std::size_t maxRuns) {
    if (!NAttrNonResident(na)) return Result<RunChunk>::failure(err::HandleEof);
    if (ntfs_attr_map_whole_runlist(na) != 0 || !na->rl)
      return Result<RunChunk>::failure(err::IoDevice);
    RunChunk chunk;
    bool started = false;
    std::size_t left = 0;
    // Walks the runlist up to its zero-length terminator. Each Run holds the VCN where it ends and
    // its LCN, or -1 for a sparse run. startVcn is the start of the first run that ends past
    // fromVcn, and it may lie before fromVcn: runs [0,10) and [10,30) asked from 15 give startVcn
    // 10 and one run ending at 30. Runs beyond maxRuns are only counted, to set more.
    for (const runlist_element* rl = na->rl; rl->length > 0; ++rl) {
      std::uint64_t next = static_cast<std::uint64_t>(rl->vcn + rl->length);
      if (next <= fromVcn) continue;
      if (!started) {
        chunk.startVcn = static_cast<std::uint64_t>(rl->vcn);
        started = true;
      }
      if (chunk.runs.size() == maxRuns) {
        ++left;
        continue;
      }
      chunk.runs.push_back(Run{next, rl->lcn < 0 ? -1 : static_cast<std::int64_t>(rl->lcn)});
    }
    if (!started) return Result<RunChunk>::failure(err::HandleEof);
    chunk.more = left > 0;
    return chunk;
  }

  std::shared_ptr<Mount> mount_;
  ntfs_inode* ni_;
};

class ReaderVolume : public NtfsVolume {
 public:
  explicit ReaderVolume(std::shared_ptr<Mount> m) : mount_(std::move(m)) {}

  Result<BitmapChunk> allocation(std::uint64_t fromCluster, std::uint64_t maxBits) override {
    std::lock_guard<std::mutex> l(libraryMutex());
    ntfs_volume* v = mount_->vol;
    std::uint64_t total = static_cast<std::uint64_t>(v->nr_clusters);
    BitmapChunk chunk;
    // Rounded down to a multiple of 8 so the bitmap is read in whole bytes; asking for cluster 13
    // returns bits starting at cluster 8.
    chunk.start = fromCluster & ~std::uint64_t{7};
    if (chunk.start >= total) return Result<BitmapChunk>::failure(err::InvalidParameter);
    chunk.bitsToEnd = total - chunk.start;
    chunk.more = chunk.bitsToEnd > maxBits;
    std::uint64_t n = std::min(chunk.bitsToEnd, maxBits);
    // Example: with 100 clusters left and maxBits 64, this gives 8 bytes and sets more; with 20
    // left, it gives 3 bytes, the last one partly past the end.
    chunk.bits.assign(static_cast<std::size_t>((n + 7) / 8), 0);
    s64 got = ntfs_attr_pread(v->lcnbmp_na, static_cast<s64>(chunk.start / 8),
                              static_cast<s64>(chunk.bits.size()), chunk.bits.data());
    if (got < 0) return Result<BitmapChunk>::failure(err::IoDevice);
    return chunk;
  }

  Result<std::unique_ptr<VolumeFile>> openFile(const std::string& path) override {
    using R = Result<std::unique_ptr<VolumeFile>>;
    std::string p = path;
    // Backslash paths are accepted: backslashes become slashes, trailing slashes are dropped, and
    // an empty path means the root.
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) p = "/";
    std::lock_guard<std::mutex> l(libraryMutex());
    ntfs_inode* ni = ntfs_pathname_to_inode(mount_->vol, nullptr, p.c_str());
    if (!ni) return R::failure(err::FileNotFound);
    // Only files are opened; a directory is closed again and refused with AccessDenied.
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
      ntfs_inode_close(ni);
      return R::failure(err::AccessDenied);
    }
    return std::unique_ptr<VolumeFile>(new ReaderFile(mount_, ni));
  }

 private:
  std::shared_ptr<Mount> mount_;
};

}  // namespace

Result<std::unique_ptr<NtfsVolume>> NtfsReader::mount(std::shared_ptr<ByteSource> source) {
  using R = Result<std::unique_ptr<NtfsVolume>>;
  auto m = std::make_shared<Mount>();
  m->device.source = std::move(source);
  std::lock_guard<std::mutex> l(libraryMutex());
  // Library logging is silenced once per process, the first time a volume is mounted.
  static const bool quiet = (ntfs_log_set_handler(ntfs_log_handler_null), true);
  (void)quiet;
  struct ntfs_device* dev = ntfs_device_alloc("kestrad-volume", 0, &deviceOps, &m->device);
  if (!dev) return R::failure(err::InvalidFunction);
  // Read-only, and tolerant of a hibernated or unclean volume: a snapshot of
  // a running system is both.
  m->vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC | NTFS_MNT_IGNORE_HIBERFILE);
  if (!m->vol) {
    // On a failed mount, the device is closed if it was opened and then freed, since no Mount owns
    // it yet.
    if (NDevOpen(dev)) dev->d_ops->close(dev);
    ntfs_device_free(dev);
    return R::failure(err::InvalidFunction);
  }
  // Path lookups on this volume ignore case.
  ntfs_set_ignore_case(m->vol);
  return std::unique_ptr<NtfsVolume>(new ReaderVolume(m));
}

}  // namespace platform::host
