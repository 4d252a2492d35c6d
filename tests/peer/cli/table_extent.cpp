#include "peer/cli/table_extent.h"

#include <algorithm>
#include <map>
#include <set>

namespace kpeer {

namespace {

constexpr uint64_t kSector = 512;
constexpr std::size_t kFirstEntry = 446, kEntrySize = 16, kEntries = 4;

uint64_t le32(const peer::Bytes& b, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

bool isBootRecord(const peer::Bytes& b) {
    return b.size() >= kSector && static_cast<unsigned char>(b[510]) == 0x55 &&
           static_cast<unsigned char>(b[511]) == 0xAA;
}

// A boot record at LBA base + relative; base is the start of the extended
// partition (0 for the master boot record).
struct Record {
    uint64_t base = 0, relative = 0;
    bool master = true;
};

}  // namespace

uint64_t tableExtent(const std::vector<peer::PartitionSector>& sectors) {
    uint64_t extent = 0;
    std::map<uint64_t, const peer::Bytes*> byOffset;
    for (const auto& s : sectors) {
        extent = std::max(extent, s.offset + s.data.size());
        byOffset.emplace(s.offset, &s.data);
    }
    std::vector<Record> pending{Record{}};
    std::set<uint64_t> read;
    while (!pending.empty()) {
        const Record r = pending.back();
        pending.pop_back();
        const uint64_t lba = r.base + r.relative;
        const auto found = byOffset.find(lba * kSector);
        if (!read.insert(lba).second || found == byOffset.end() || !isBootRecord(*found->second)) continue;
        const peer::Bytes& record = *found->second;
        for (std::size_t i = 0; i < kEntries; ++i) {
            const std::size_t at = kFirstEntry + i * kEntrySize;
            const unsigned type = static_cast<unsigned char>(record[at + 4]);
            if (type == 0) continue;
            const uint64_t relative = le32(record, at + 8), count = le32(record, at + 12);
            const bool extended = type == 0x05 || type == 0x0F;
            // A partition counts from its own record, a link to the next
            // extended record from the start of the extended partition.
            const uint64_t start = r.base + relative + (extended ? 0 : r.relative);
            extent = std::max(extent, (start + count) * kSector);
            if (extended) pending.push_back(r.master ? Record{relative, 0, false} : Record{r.base, relative, false});
        }
    }
    return extent;
}

}  // namespace kpeer
