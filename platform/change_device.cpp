/*
 * Lays out the control device's little-endian buffers for DriverHandle. control() switches on the
 * request code, calls one of the model's virtual hooks (fetch, pendingCount, state, enable,
 * volumeNames) and writes its answer into the caller's out buffer, returning the number of bytes
 * written. A hook that fails passes its status straight through; missing or short buffers give
 * InvalidParameter or InsufficientBuffer. The put/get helpers fix byte order whatever the host's
 * is, and ChangeRecord uses them for its 24-byte layout.
 */
#include "platform/change_device.h"

#include <algorithm>

#include "platform/utf.h"

namespace platform {

namespace {
// Least significant byte first: v = 0x0102 gives out[0] = 0x02 and out[1] = 0x01, with the other
// six bytes zero.
void putU64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // Reads from the top byte down, so each shift moves the bytes already read upward; this is the
  // inverse of putU64.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// UTF-8 to UTF-16 code units; a malformed sequence gives U+FFFD per byte.
std::u16string toUtf16(const std::string& text) {
  std::u16string out;
  // Only the malformed branch advances i here, so the loop relies on decodeUtf8 moving i past each
  // sequence it accepts.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (decodeUtf8(text, i, cp)) {
      appendUtf16(out, cp);
    } else {
      // One bad byte is skipped at a time, so a two-byte malformed sequence gives two U+FFFD
      // units.
      out.push_back(u'\xFFFD');
      ++i;
    }
  }
  return out;
}

// GetPendingCount and GetState share this. A failed hook's status is returned before the buffer is
// checked, so a failure takes precedence over a short buffer.
Result<std::size_t> putU32Answer(const Result<std::uint32_t>& value, std::uint8_t* out,
                                 std::size_t outBytes) {
  if (!value) return value.status();
  if (outBytes < 4 || !out) return Result<std::size_t>::failure(err::InsufficientBuffer);
  putU32(out, value.value());
  return std::size_t{4};
}
}  // namespace

void putU32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
         std::uint32_t(in[3]) << 24;
}

void ChangeRecord::encode(std::uint8_t* out) const {
  putU32(out, volumeId);
  // Bytes 4-7 are always written as zero, and decode never reads them.
  putU32(out + 4, 0);
  putU64(out + 8, firstSector);
  putU64(out + 16, sectorCount);
}

ChangeRecord ChangeRecord::decode(const std::uint8_t* in) {
  // Aggregate order is volumeId, firstSector, sectorCount.
  return ChangeRecord{getU32(in), getU64(in + 8), getU64(in + 16)};
}

Result<std::size_t> DriverHandle::control(std::uint32_t code, const std::uint8_t* in,
                                          std::size_t inBytes, std::uint8_t* out,
                                          std::size_t outBytes) {
  switch (code) {
    case kv::GetChanges: {
      // Room is counted in whole records: outBytes 50 allows 2 records and leaves 2 bytes unused.
      // A null out asks fetch for zero records.
      const std::size_t room = out ? outBytes / ChangeRecord::size : 0;
      auto records = fetch(static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX)));
      if (!records) return records.status();
      // Writes stay inside out only if fetch returns at most the maxRecords it was given.
      for (std::size_t i = 0; i < records->size(); ++i)
        (*records)[i].encode(out + i * ChangeRecord::size);
      // The result is always a multiple of 24, so the caller gets the record count by dividing.
      return records->size() * ChangeRecord::size;
    }
    case kv::GetPendingCount:
      return putU32Answer(pendingCount(), out, outBytes);
    case kv::GetState:
      return putU32Answer(state(), out, outBytes);
    case kv::Enable: {
      // Enable reads its u32 from in, writes nothing and answers 0 bytes.
      if (!in || inBytes < 4) return Result<std::size_t>::failure(err::InvalidParameter);
      Status s = enable(getU32(in));
      if (!s) return s;
      return std::size_t{0};
    }
    case kv::GetVolumeNames: {
      if (!in || inBytes < 4) return Result<std::size_t>::failure(err::InvalidParameter);
      auto names = volumeNames(getU32(in));
      if (!names) return names.status();
      const std::u16string text = toUtf16(names.value());
      // Two bytes per code unit plus a NUL terminator: "ab" gives 3 units, so 6 bytes.
      const std::size_t bytes = (text.size() + 1) * 2;
      // The size is checked only after the hook, so an unknown volume reports the hook's error
      // even when the buffer is small.
      if (!out || outBytes < bytes) return Result<std::size_t>::failure(err::InsufficientBuffer);
      // The loop runs to size() inclusive so that it writes the terminating zero unit, low byte
      // first.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        const char16_t u = i < text.size() ? text[i] : 0;
        out[2 * i] = static_cast<std::uint8_t>(u);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
      }
      return bytes;
    }
    default:
      // Any other code gives InvalidFunction, as ControlHandle documents.
      return Result<std::size_t>::failure(err::InvalidFunction);
  }
}

}  // namespace platform
