/*
 * Parses the partition tables of a disk through a ByteReader callback. tableKind tells MBR from
 * GPT by the boot signature and a protective 0xEE slot. legacyLayout walks the boot record and its
 * extended-record chain with LayoutBuilder, and gptPartitions reads the GPT header in the second
 * sector and then its entry array. All integers are read little-endian.
 */
#include "platform/linux/partition_tables.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace platform::host {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

bool hasSignature(const std::uint8_t* s) { return s[510] == 0x55 && s[511] == 0xAA; }

constexpr std::size_t kEntryBase = 446;
constexpr int kMaxRecords = 1024;  // an EBR chain longer than this is garbage

struct Slot {
  std::uint8_t type;
  std::uint32_t relative, count;
};
// Slot i of the four 16-byte slots at byte 446: the type byte is at 4, the relative LBA at 8 and
// the sector count at 12.
Slot slot(const std::uint8_t* sector, int i) {
  const std::uint8_t* e = sector + kEntryBase + 16 * i;
  return Slot{e[4], le32(e + 8), le32(e + 12)};
}

class LayoutBuilder {
 public:
  LayoutBuilder(const ByteReader& read, std::uint64_t ss, std::size_t max)
      : read_(read), ss_(ss), max_(max) {}

  Status addRecord(const std::uint8_t* sector, std::uint64_t recordLba, std::uint64_t extBase,
                   bool isMbr) {
    // Every slot, empty or not, adds an entry, so there are four entries per record. Links are
    // followed only after all four slots are added, which gives the depth-first order.
    std::vector<std::uint64_t> links;
    for (int i = 0; i < 4; ++i) {
      Slot s = slot(sector, i);
      LayoutEntry e;
      if (s.type != 0) {
        e.type = s.type;
        bool link = isExtendedType(s.type);
        // Example with 512-byte sectors and the extended partition at LBA 2048: in the EBR at
        // 2048, a logical slot with relative 63 lands at (2048+63)*512, and a link slot with
        // relative 10000 points to the next EBR at LBA 12048. In the MBR, the link's own LBA
        // becomes extBase for the whole chain.
        std::uint64_t base = isMbr ? 0 : (link ? extBase : recordLba);
        e.offset = (base + s.relative) * ss_;
        e.length = std::uint64_t(s.count) * ss_;
        if (link) links.push_back(isMbr ? s.relative : extBase + s.relative);
      }
      if (layout_.entries.size() == max_) return Status::failure(err::InsufficientBuffer);
      layout_.entries.push_back(e);
    }
    for (std::uint64_t lba : links) {
      std::uint64_t base = isMbr ? lba : extBase;
      // A record already visited, or going beyond kMaxRecords records, ends that branch. An
      // unreadable record, or one without the 0x55AA signature, is skipped without failing the
      // layout.
      if (!visited_.insert(lba).second || visited_.size() > kMaxRecords) continue;
      std::uint8_t ebr[512];
      if (!read_(lba * ss_, ebr, sizeof ebr) || !hasSignature(ebr)) continue;
      if (Status st = addRecord(ebr, lba, base, false); !st) return st;
    }
    return Status::success();
  }

  DiskLayout& layout() { return layout_; }

 private:
  const ByteReader& read_;
  std::uint64_t ss_;
  std::size_t max_;
  DiskLayout layout_;
  std::set<std::uint64_t> visited_;
};

}  // namespace

bool isExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool describesVolume(std::uint8_t type) {
  return type != 0 && !isExtendedType(type) && type != 0x42 && type != 0xEE;
}

TableKind tableKind(const ByteReader& read) {
  std::uint8_t mbr[512];
  if (!read(0, mbr, sizeof mbr) || !hasSignature(mbr)) return TableKind::None;
  for (int i = 0; i < 4; ++i)
    if (slot(mbr, i).type == 0xEE) return TableKind::Gpt;
  return TableKind::Mbr;
}

Result<DiskLayout> legacyLayout(const ByteReader& read, std::uint32_t sectorSize,
                                std::size_t maxEntries) {
  switch (tableKind(read)) {
    case TableKind::None: return DiskLayout{};
    case TableKind::Gpt: return Result<DiskLayout>::failure(err::NotSupported);
    case TableKind::Mbr: break;
  }
  std::uint8_t mbr[512];
  if (!read(0, mbr, sizeof mbr)) return Result<DiskLayout>::failure(err::IoDevice);
  LayoutBuilder builder(read, sectorSize, maxEntries);
  if (Status st = builder.addRecord(mbr, 0, 0, true); !st) return Result<DiskLayout>(st);
  // The 32-bit disk signature at byte 440 of the boot record.
  builder.layout().signature = le32(mbr + 440);
  return builder.layout();
}

std::vector<GptPartition> gptPartitions(const ByteReader& read, std::uint32_t sectorSize) {
  std::vector<GptPartition> out;
  std::uint8_t hdr[92];
  if (!read(sectorSize, hdr, sizeof hdr) || std::memcmp(hdr, "EFI PART", 8) != 0) return out;
  std::uint64_t entriesLba = le64(hdr + 72);
  std::uint32_t count = le32(hdr + 80), entrySize = le32(hdr + 84);
  // The header's values are bounded before any entry is read: each entry must be 128 to 4096
  // bytes, with at most 1024 entries.
  if (entrySize < 128 || entrySize > 4096 || count > 1024) return out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only the first 56 bytes of each entry are read: the type GUID, the unique GUID, and the
    // first and last LBA. Reading stops at the first entry that cannot be read.
    std::uint8_t e[56];
    if (!read(entriesLba * sectorSize + std::uint64_t(i) * entrySize, e, sizeof e)) break;
    bool used = false;
    // An entry whose type GUID is all zero is unused.
    for (int k = 0; k < 16; ++k) used = used || e[k] != 0;
    std::uint64_t first = le64(e + 32), last = le64(e + 40);
    if (!used || last < first) continue;
    GptPartition p;
    std::memcpy(p.uniqueGuid.data(), e + 16, 16);
    p.offset = first * sectorSize;
    // The last LBA is inclusive: first 2048 and last 4095 give 2048 sectors.
    p.length = (last - first + 1) * sectorSize;
    out.push_back(p);
  }
  return out;
}

std::string guidText(const std::array<std::uint8_t, 16>& g) {
  char buf[40];
  // The first three fields are printed as little-endian numbers, as stored, and the last eight
  // bytes in byte order.
  std::snprintf(buf, sizeof buf,
                "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", le32(g.data()),
                unsigned(g[4] | g[5] << 8), unsigned(g[6] | g[7] << 8), g[8], g[9], g[10], g[11],
                g[12], g[13], g[14], g[15]);
  return buf;
}

}  // namespace platform::host
