// Builds partition-table sectors inside a disk image held in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace testutil {

struct TableEntry {
  std::uint8_t type;
  std::uint32_t relativeSector;
  std::uint32_t sectors;
  std::uint8_t boot = 0;
};

// Writes a table of up to four entries (and the boot signature) into the
// sector at `lba`, growing the image as needed.
inline void writeTable(std::vector<std::uint8_t>& image, std::uint64_t lba,
                       const std::vector<TableEntry>& entries, bool signature = true) {
  const std::size_t base = static_cast<std::size_t>(lba * 512);
  if (image.size() < base + 512) image.resize(base + 512, 0);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::uint8_t* e = image.data() + base + 446 + 16 * k;
    e[0] = entries[k].boot;
    e[1] = 0xFE;
    e[4] = entries[k].type;
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<std::uint8_t>(entries[k].relativeSector >> (8 * b));
      e[12 + b] = static_cast<std::uint8_t>(entries[k].sectors >> (8 * b));
    }
  }
  if (signature) {
    image[base + 510] = 0x55;
    image[base + 511] = 0xAA;
  }
}

}  // namespace testutil
