// The partition tables of a disk read from its bytes: the legacy drive
// layout of an MBR disk (boot record and extended boot record chain) and the
// partitions of a GPT disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/storage.h"

namespace platform::host {

// Reads count bytes at a byte offset of the disk; false when it cannot.
using ByteReader = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t count)>;

enum class TableKind { None, Mbr, Gpt };

// The kind of the tables: None without the 0x55AA boot signature, Gpt when
// the boot record holds a protective 0xEE entry.
TableKind tableKind(const ByteReader& read);

// The legacy layout of an MBR disk: four entries per partition-table sector
// in chain order (the boot record's slots, then depth-first each extended
// record's slots). A logical entry counts from its own record, a link entry
// from the extended partition's start. A chain that links back is stopped.
// InsufficientBuffer past maxEntries, NotSupported for a GPT disk, no
// entries without a boot signature.
Result<DiskLayout> legacyLayout(const ByteReader& read, std::uint32_t sectorSize,
                                std::size_t maxEntries);

struct GptPartition {
  std::array<std::uint8_t, 16> uniqueGuid{};
  std::uint64_t offset = 0;  // bytes
  std::uint64_t length = 0;
};

// The used entries of a GPT disk, in table order; empty when the header is
// missing.
std::vector<GptPartition> gptPartitions(const ByteReader& read, std::uint32_t sectorSize);

// The text form of a GPT GUID ({xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx},
// lower case, mixed-endian as stored).
std::string guidText(const std::array<std::uint8_t, 16>& g);

// Extended containers (5, 0x0F, 0x85): links of the extended chain.
bool isExtendedType(std::uint8_t type);
// A partition of this type is a volume: not empty, not an extended
// container, not dynamic-disk data (0x42), not the GPT protective entry.
bool describesVolume(std::uint8_t type);

}  // namespace platform::host
