/*
 * Encodes and decodes the wire's big-endian fields. Writer appends to one growing byte string, and
 * each method returns the writer so calls can chain. Reader walks its own copy of a payload with a
 * cursor that only take() advances, and raises ProtocolError rather than read past the end.
 */
#include "peer/bytes.h"

#include "peer/errors.h"

#include <cstdio>

namespace peer {

uint16_t getU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t getU32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Writer& Writer::u16(uint16_t value) {
    out_.push_back(static_cast<char>(value >> 8));
    out_.push_back(static_cast<char>(value));
    return *this;
}

Writer& Writer::u32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(value >> shift));
    return *this;
}

Writer& Writer::u64(uint64_t value) {
    u32(static_cast<uint32_t>(value >> 32));
    return u32(static_cast<uint32_t>(value));
}

Writer& Writer::str(const Bytes& value) {
    // A length that does not fit the 32-bit prefix is refused before anything is appended.
    if (value.size() > 0xFFFFFFFFu) throw Error("string too long for the wire");
    u32(static_cast<uint32_t>(value.size()));
    return raw(value);
}

Writer& Writer::raw(const Bytes& value) {
    out_ += value;
    return *this;
}

const unsigned char* Reader::take(std::size_t count) {
    if (count > remaining())
        throw ProtocolError("payload underrun: " + std::to_string(count) + " bytes wanted, " +
                            std::to_string(remaining()) + " left");
    auto p = reinterpret_cast<const unsigned char*>(data_.data()) + pos_;
    pos_ += count;
    return p;
}

uint16_t Reader::u16() { return getU16(take(2)); }

uint32_t Reader::u32() { return getU32(take(4)); }

uint64_t Reader::u64() {
    // The high word is read in its own statement so it is surely taken first; inside one
    // expression the order of the two reads would not be fixed.
    uint64_t high = u32();
    return high << 32 | u32();
}

Bytes Reader::str() { return raw(u32()); }

Bytes Reader::raw(std::size_t count) {
    auto p = take(count);
    return Bytes(reinterpret_cast<const char*>(p), count);
}

void Reader::expectEnd(const std::string& what) const {
    if (remaining() != 0)
        throw ProtocolError(std::to_string(remaining()) + " unexpected bytes after " + what);
}

std::string hexDump(const Bytes& bytes) {
    std::string out;
    // Room for a space, two hex digits and the terminating NUL; only the first byte goes without a
    // leading space, so {0xe1, 0x07} becomes "e1 07".
    char byte[4];
    for (unsigned char c : bytes) {
        std::snprintf(byte, sizeof byte, out.empty() ? "%02x" : " %02x", c);
        out += byte;
    }
    return out;
}

}  // namespace peer
