/*
 * Reads and writes the raw sectors that describe how a physical drive is partitioned, and maps a
 * disk-and-partition identifier to the volume mounted on that partition. getAllDisks probes drives
 * by number and keeps the fixed ones. readPartitionTable then collects the boot record, the
 * sectors before the first partition, the LDM database on dynamic disks and each extended boot
 * record, and gathers the non-extended partition entries as it goes. Sector access goes through
 * openForSectors, whose open failures show up at the first read or write instead of as an
 * exception.
 */
#include "winutil/disk.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/platform.h"
#include "platform/storage.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

namespace winutil {

const char* const DiskNamePrefix = "Disk #";

namespace {

// getAllDisks stops after this many failed opens in total. The count is never reset, and drives
// skipped after a successful open do not add to it.
constexpr int maxOpenFailures = 8;
constexpr std::size_t maxLayoutEntries = 100;
// The sectors between the boot record and the first partition are copied, up to this cap: a first
// partition at LBA 63 gives LBAs 1..62, and one at LBA 4096 gives LBAs 1..2047.
constexpr std::uint64_t maxGapSectors = 2048;
constexpr std::uint64_t ldmDatabaseSectors = 2048;
// On a dynamic disk, the database's starting LBA is read most significant byte first from the 8
// bytes at offset ldmDatabaseLbaOffset of sector ldmPrivateHeaderLba. ldmDatabaseSectors sectors
// are then copied from that LBA.
constexpr std::uint64_t ldmPrivateHeaderLba = 6;
constexpr std::size_t ldmDatabaseLbaOffset = 299;
// A partition entry with this system indicator makes readPartitionTable treat the disk as dynamic.
constexpr std::uint8_t dynamicDiskType = 0x42;

platform::OpenFlags rawFlags() {
  platform::OpenFlags flags;
  flags.unbuffered = flags.sequential = flags.backupSemantics = true;
  return flags;
}

LogStream log(unsigned level) { return Logger::instance()->log(level); }

// Stands in for a disk that could not be opened: every transfer fails with
// the open's error, so the failure shows at the first sector.
class FailedHandle : public platform::RawHandle {
 public:
  explicit FailedHandle(platform::Code code) : code_(code) {}
  platform::Status seek(std::uint64_t) override { return platform::Status::success(); }
  platform::Result<std::size_t> read(std::uint8_t*, std::size_t) override {
    return platform::Result<std::size_t>::failure(code_);
  }
  platform::Result<std::size_t> write(const std::uint8_t*, std::size_t) override {
    return platform::Result<std::size_t>::failure(code_);
  }
  platform::Status close() override { return platform::Status::success(); }

 private:
  platform::Code code_;
};

// Never returns null: a failed open comes back as a FailedHandle, so callers need no check here.
std::unique_ptr<platform::RawHandle> openForSectors(const std::string& name, platform::Access access) {
  auto disk = platform::storage().openDisk(name, access, platform::Share::ReadWrite, rawFlags());
  if (!disk) return std::make_unique<FailedHandle>(disk.error());
  return std::move(*disk);
}

// Unlike openForSectors, a failed open throws at once.
std::unique_ptr<platform::Disk> openReadWrite(const std::string& name) {
  auto disk = platform::storage().openDisk(name, platform::Access::ReadWrite,
                                           platform::Share::ReadWrite, {});
  if (!disk) throw DiskException("Failed to open disk: " + name, true, WINUTIL_LOCATION);
  return std::move(*disk);
}

// The decimal number that directly follows the first `keyword` in `id`.
bool numberAfter(const std::string& id, const std::string& keyword, std::uint32_t& value) {
  // Example: id "Disk 2 Partition 1" with keyword "Disk " gives 2. Returns false when no digit
  // follows (value is then set to 0) or when the number exceeds 32 bits. The check after each
  // digit keeps n small enough that n * 10 + 9 cannot wrap.
  const auto at = id.find(keyword);
  if (at == std::string::npos) return false;
  std::uint64_t n = 0;
  std::size_t i = at + keyword.size();
  const std::size_t first = i;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(id[i] - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  value = static_cast<std::uint32_t>(n);
  return i > first;
}

std::string stripTrailingBackslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// The mounted volume that is exactly the partition at offset/length of disk n.
bool findPartitionVolume(std::uint32_t diskNumber, std::uint64_t offset, std::uint64_t length,
                         std::string& device) {
  auto cursor = platform::storage().volumes();
  if (!cursor) return false;
  bool found = false;
  // Only fixed drives are examined, and only an extents result of exactly one entry is compared.
  // The first volume matching disk, offset and length exactly wins and ends the loop. A fixed
  // volume that cannot be opened aborts the whole search with an exception.
  for (auto path = (*cursor)->next(); path && !found; path = (*cursor)->next()) {
    if (platform::storage().driveKind(*path) != platform::DriveKind::Fixed) continue;
    const std::string volume = stripTrailingBackslashes(*path);
    auto handle = platform::storage().openVolume(volume, platform::Access::Read,
                                                 platform::Share::ReadWrite, rawFlags());
    if (!handle) throw DiskException("Unable to open disk " + volume, true, WINUTIL_LOCATION);
    auto extents = (*handle)->extents(1);
    if (extents && extents->size() == 1 && extents->front().disk == diskNumber &&
        extents->front().offset == offset && extents->front().length == length) {
      device = volume;
      found = true;
    }
  }
  (*cursor)->close();
  return found;
}

}  // namespace

std::string sanitizeID(const std::string& id) {
  static const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/ ";
  std::string out;
  // Only ASCII letters, digits, '-', '_', '/' and space are kept, so "Disk #3" becomes "Disk 3".
  for (char c : id)
    if (allowed.find(c) != std::string::npos) out.push_back(c);
  return out;
}

std::string Disk::devicePath(std::uint32_t n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

// Entries of these types are skipped when getPhysicalPartitionForDeviceIDWithDisk counts the
// partition index.
bool Disk::isUncountedPartitionType(std::uint8_t type) {
  return type == 0 || type == 5 || type == 15 || type == 0x85;
}

std::vector<std::shared_ptr<Disk>> Disk::getAllDisks() {
  std::vector<std::shared_ptr<Disk>> disks;
  int failures = 0;
  // Drives are probed as PHYSICALDRIVE0, 1, 2 and so on. Gaps in the numbering are tolerated until
  // maxOpenFailures opens have failed.
  for (std::uint32_t n = 0; failures < maxOpenFailures; ++n) {
    const std::string path = devicePath(n);
    auto handle = platform::storage().openDisk(path, platform::Access::Read,
                                               platform::Share::ReadWrite, rawFlags());
    if (!handle) {
      ++failures;
      continue;
    }
    auto geometry = (*handle)->geometry();
    // A drive whose geometry cannot be read is logged and skipped; a drive that is not ready gets
    // both the specific and the general warning.
    if (!geometry) {
      if (geometry.error() == platform::err::NotReady)
        log(WARN) << "Skipping disk " << n << " since it is not ready";
      log(WARN) << errorText("failed to get disk geometry for disk " + std::to_string(n),
                             geometry.error());
      continue;
    }
    if (geometry->media == platform::Media::Removable) {
      log(WARN) << "Skipping disk " << n << " since it is removable";
      continue;
    }
    if (geometry->media != platform::Media::Fixed) {
      log(WARN) << "Skipping disk " << n << " since it is not a fixed drive";
      continue;
    }
    auto disk = std::make_shared<Disk>();
    disk->name = path;
    disk->number = n;
    disk->bytesPerSector = geometry->bytesPerSector;
    disks.push_back(disk);
  }
  return disks;
}

std::shared_ptr<Disk> Disk::getDiskWithID(const std::string& id) {
  // Enumerates and opens every drive again on each call. IDs have the form getID produces, such as
  // "Disk 3".
  for (auto& disk : getAllDisks())
    if (disk->getID() == id) return disk;
  throw DiskException("Unable to find disk: " + id, false, WINUTIL_LOCATION);
}

std::string Disk::getID() const { return sanitizeID(DiskNamePrefix + std::to_string(number)); }

std::uint64_t Disk::getSize() const {
  // Opens the drive read-write on each call. A drive that is not ready and any other failure both
  // raise DiskException, with different messages.
  auto size = openReadWrite(name)->size();
  if (size) return *size;
  if (size.error() == platform::err::NotReady)
    throw DiskException("Skipping disk " + std::to_string(number) + " since it is not ready", true,
                        WINUTIL_LOCATION);
  throw DiskException("failed to get disk geometry for disk " + std::to_string(number), true,
                      WINUTIL_LOCATION);
}

std::vector<std::shared_ptr<DiskSector>> Disk::getSectors() {
  readPartitionTable();
  return sectors;
}

void Disk::writeSectors(const std::vector<std::shared_ptr<NetSector>>& sectorsToWrite) {
  // An empty list opens nothing. Otherwise one handle is shared by every sector, and if the open
  // failed, each write reports the open's error.
  if (sectorsToWrite.empty()) return;
  const auto disk = openForSectors(name, platform::Access::Write);
  for (const auto& sector : sectorsToWrite) sector->writeToDisk(*disk);
}

bool Disk::updatePartitionTable() {
  // Returns false whenever it returns at all; a refused re-read throws instead.
  if (!openReadWrite(name)->rereadPartitionTable())
    throw DiskException("Asking Operating System to update its partition table failed", true,
                        WINUTIL_LOCATION);
  return false;
}

void Disk::readPartitionTable() {
  // A disk without a boot signature leaves sectorsLoaded false, so the next call reads it again.
  if (sectorsLoaded) return;
  // What an earlier, failed read collected is read again from the start.
  sectors.clear();
  partitions.clear();
  const auto disk = openForSectors(name, platform::Access::Read);
  const auto mbr = std::make_shared<DiskSector>(*disk, Sector::partitionTableSectorSize, 0, 0, true);
  if (!mbr->hasBootSignature()) {
    log(WARN) << "No partition table exists on " << getID();
    return;
  }
  // The sectors are collected in this order: boot record, gap sectors, LDM sectors, then extended
  // boot records. partitions holds the primary entries first, then the logical ones in chain
  // order.
  sectors.push_back(mbr);
  const auto entries = mbr->getPartitions();

  if (!entries.empty()) {
    auto byStart = entries;
    std::sort(byStart.begin(), byStart.end(), partitionStartsBefore);
    // Sorting by start finds the lowest partition start, whatever the table order.
    const std::uint64_t k = std::min(byStart.front()->getRelativeSector(), maxGapSectors);
    for (std::uint64_t lba = 1; lba < k; ++lba)
      sectors.push_back(std::make_shared<DiskSector>(*disk, Sector::partitionTableSectorSize, 0, lba, false));
  }

  const bool dynamic = std::any_of(entries.begin(), entries.end(),
                                   [](const auto& p) { return p->getSysInd() == dynamicDiskType; });
  if (dynamic) {
    const DiskSector header(*disk, Sector::partitionTableSectorSize, 0, ldmPrivateHeaderLba, false);
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < 8; ++i) first = first << 8 | header.getBuffer()[ldmDatabaseLbaOffset + i];
    // A position whose byte offset cannot be formed names no sector of the disk.
    if (first > std::numeric_limits<std::uint64_t>::max() / Sector::partitionTableSectorSize - ldmDatabaseSectors)
      throw DiskException("LDM database position out of range on " + getID() + " (LBA " +
                              std::to_string(first) + ")",
                          false, WINUTIL_LOCATION);
    for (std::uint64_t i = 0; i < ldmDatabaseSectors; ++i)
      sectors.push_back(
          std::make_shared<DiskSector>(*disk, Sector::partitionTableSectorSize, 0, first + i, false));
    log(INFO) << "Backing up " << ldmDatabaseSectors << " sectors of the LDM database";
  }

  for (const auto& p : entries)
    if (!p->isExtended()) partitions.push_back(p);
  // Each extended entry starts its own chain. The chain's records are addressed relative to that
  // entry's start, beginning with relative LBA 0.
  for (const auto& p : entries)
    if (p->isExtended()) readExtendedPartitions(*disk, 0, p->getRelativeSector());
  sectorsLoaded = true;
}

void Disk::readExtendedPartitions(platform::RawHandle& disk, std::uint64_t relativeLba,
                                  std::uint64_t baseLba) {
  // Depth first, in table order; a record already read is not read again.
  std::set<std::uint64_t> visited;
  std::vector<std::uint64_t> pending{relativeLba};
  while (!pending.empty()) {
    const std::uint64_t relative = pending.back();
    pending.pop_back();
    // The visited set stops a chain that links back to an earlier record, which would otherwise
    // loop forever.
    if (!visited.insert(relative).second) {
      log(WARN) << "Extended boot record at LBA " << baseLba + relative << " of " << getID()
                << " is linked more than once; not read again";
      continue;
    }
    const auto ebr = std::make_shared<DiskSector>(disk, Sector::partitionTableSectorSize, baseLba,
                                                  relative, true);
    sectors.push_back(ebr);
    std::vector<std::uint64_t> links;
    for (const auto& p : ebr->getPartitions()) {
      if (p->isExtended())
        links.push_back(p->getRelativeSector());
      else
        partitions.push_back(p);
    }
    // Links are pushed in reverse, so the first link in the table is popped, and read, first.
    pending.insert(pending.end(), links.rbegin(), links.rend());
  }
}

void Disk::getPhysicalPartitionForDeviceIDWithDisk(const std::string& id, std::string& device,
                                                   std::uint64_t& offset, std::uint64_t& length) {
  std::uint32_t diskNumber = 0, index = 0;
  // The identifier must contain "Disk N" and "Partition M". M counts from 0 over the layout
  // entries whose type isUncountedPartitionType does not skip.
  if (!numberAfter(id, "Disk ", diskNumber) || !numberAfter(id, "Partition ", index))
    throw DiskException("Could not find " + id, false, WINUTIL_LOCATION);
  device = devicePath(diskNumber);

  auto disk = platform::storage().openDisk(device, platform::Access::Read,
                                           platform::Share::ReadWrite, rawFlags());
  if (!disk) throw DiskException("Could not find " + id, false, WINUTIL_LOCATION);
  auto layout = (*disk)->layout(maxLayoutEntries);
  if (!layout) throw DiskException("Could not find " + id, false, WINUTIL_LOCATION);
  const platform::LayoutEntry* partition = nullptr;
  std::uint32_t counted = 0;
  for (const auto& entry : layout->entries) {
    if (isUncountedPartitionType(entry.type)) continue;
    // Example: entry types 7, 0, 7 with index 1 select the third entry, because type 0 is not
    // counted.
    if (counted++ == index) {
      partition = &entry;
      break;
    }
  }
  if (partition == nullptr) throw DiskException("Could not find " + id, false, WINUTIL_LOCATION);

  std::string volume;
  if (!findPartitionVolume(diskNumber, partition->offset, partition->length, volume))
    throw DiskException("Could not find partition: " + id, false, WINUTIL_LOCATION);
  // On success, device changes from the drive path to the volume path. The result is relative to
  // the volume: offset 0 and the partition's length.
  device = volume;
  offset = 0;
  length = partition->length;
}

}  // namespace winutil
