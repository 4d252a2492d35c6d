// Byte strings in the wire's encoding: big-endian integers, 64-bit values as
// high then low word, strings as a 32-bit length and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

using Bytes = std::string;

uint16_t getU16(const unsigned char* p);
uint32_t getU32(const unsigned char* p);

// Builds one message or payload.
class Writer {
public:
    Writer& u16(uint16_t value);
    Writer& u32(uint32_t value);
    Writer& u64(uint64_t value);
    Writer& str(const Bytes& value);
    Writer& raw(const Bytes& value);

    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
};

// Reads the fields of a decrypted payload; running short is a ProtocolError.
class Reader {
public:
    explicit Reader(Bytes data) : data_(std::move(data)) {}

    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    Bytes str();
    Bytes raw(std::size_t count);

    std::size_t remaining() const { return data_.size() - pos_; }
    // Raises when bytes are left over after the fields of `what`.
    void expectEnd(const std::string& what) const;

private:
    const unsigned char* take(std::size_t count);

    Bytes data_;
    std::size_t pos_ = 0;
};

// "e1 e7 e6 3e" for people reading dumps.
std::string hexDump(const Bytes& bytes);

}  // namespace peer
