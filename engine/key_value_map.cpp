/*
 * Serializes a map of string keys to typed values into a caller's fixed buffer and reads it back,
 * big-endian throughout. A map is a 32-bit count, then for each entry a counted key and a value.
 * Each value is a 32-bit type tag followed by its payload: counted bytes for a string, fixed width
 * for numbers and bools. Every reader and writer takes a position and the buffer length, checks
 * the space before touching bytes, and moves the caller's position only on success. readValue
 * picks the concrete class from the tag.
 */
#include "engine/key_value_map.h"

#include <cstring>
#include <type_traits>

namespace {

// Bytes left from `position` to `length`; 0 for a position outside the buffer.
std::uint32_t remaining(std::int32_t position, std::uint32_t length) {
  // Examples: position 8 of 10 leaves 2, while position -1 or 12 of 10 leaves 0, so the space
  // checks below fail for them.
  if (position < 0 || static_cast<std::uint32_t>(position) > length) return 0;
  return length - static_cast<std::uint32_t>(position);
}

void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  // Most significant byte first: 0x01020304 in 4 bytes gives 01 02 03 04; bits above the width are
  // dropped.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t getBigEndian(const std::uint8_t* in, std::size_t bytes) {
  std::uint64_t value = 0;
  // Reads the same order back: 01 02 03 04 gives 0x01020304.
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

bool writeU32(std::uint8_t* buffer, std::int32_t& position, std::uint32_t length, std::uint32_t value) {
  if (remaining(position, length) < 4) return false;
  putBigEndian(buffer + position, value, 4);
  position += 4;
  return true;
}

bool readU32(const std::uint8_t* buffer, std::int32_t& position, std::uint32_t length, std::uint32_t& value) {
  if (remaining(position, length) < 4) return false;
  value = static_cast<std::uint32_t>(getBigEndian(buffer + position, 4));
  position += 4;
  return true;
}

// Writes the bytes when they fit.
bool writeBytes(std::uint8_t* buffer, std::int32_t& position, std::uint32_t length, const std::string& bytes) {
  if (remaining(position, length) < bytes.size()) return false;
  std::memcpy(buffer + position, bytes.data(), bytes.size());
  position += static_cast<std::int32_t>(bytes.size());
  return true;
}

// A 32-bit length, then that many bytes; the length is compared unsigned
// with what is left.
bool readCountedBytes(const std::uint8_t* buffer, std::int32_t& position, std::uint32_t length,
                      std::string& out) {
  std::int32_t p = position;
  std::uint32_t count = 0;
  // Works on a copy of the position, so a count larger than what is left fails without moving the
  // caller's position. Example: a count of 5 with 3 bytes left fails.
  if (!readU32(buffer, p, length, count) || count > remaining(p, length)) return false;
  out.assign(reinterpret_cast<const char*>(buffer + p), count);
  position = p + static_cast<std::int32_t>(count);
  return true;
}

// The unsigned integer of the same width (a bool travels as one byte).
template <class T>
struct Bits {
  using type = std::make_unsigned_t<T>;
};
template <>
struct Bits<bool> {
  using type = std::uint8_t;
};

}  // namespace

bool ValueStruct::writeTag(std::uint8_t* buffer, std::int32_t& position, std::uint32_t length) const {
  // The tag is the value's type() code, which readValue maps back to a class.
  return writeU32(buffer, position, length, type());
}

std::unique_ptr<ValueStruct> ValueStruct::readValue(const std::uint8_t* buffer, std::int32_t* position,
                                                    std::uint32_t length) {
  std::int32_t p = *position;
  std::uint32_t tag = 0;
  // An unknown tag, or a payload that does not fit, returns null and leaves the position
  // unchanged.
  if (!readU32(buffer, p, length, tag)) return nullptr;
  std::unique_ptr<ValueStruct> value;
  switch (tag) {
    case String: value = std::make_unique<StringValue>(); break;
    case Uint8: value = std::make_unique<Uint8Value>(); break;
    case Int8: value = std::make_unique<Int8Value>(); break;
    case Uint16: value = std::make_unique<Uint16Value>(); break;
    case Int16: value = std::make_unique<Int16Value>(); break;
    case Uint32: value = std::make_unique<Uint32Value>(); break;
    case Int32: value = std::make_unique<Int32Value>(); break;
    case Uint64: value = std::make_unique<Uint64Value>(); break;
    case Int64: value = std::make_unique<Int64Value>(); break;
    case Bool: value = std::make_unique<BoolValue>(); break;
    default: return nullptr;
  }
  // The position moves only after the whole payload has been read.
  if (!value->deserialize(buffer, &p, length)) return nullptr;
  *position = p;
  return value;
}

bool StringValue::serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const {
  std::int32_t p = *position;
  // Tag, then a 32-bit length, then the bytes: "abc" is written as the tag followed by 00 00 00 03
  // 61 62 63.
  if (!writeTag(buffer, p, length) || !writeU32(buffer, p, length, static_cast<std::uint32_t>(value.size())) ||
      !writeBytes(buffer, p, length, value))
    return false;
  *position = p;
  return true;
}

// Must match what serialize writes: "abc" takes tagLength + 7 bytes.
std::uint32_t StringValue::size() const { return tagLength + 4 + static_cast<std::uint32_t>(value.size()); }

bool StringValue::deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) {
  // readValue has already consumed the tag, so only the length and the bytes are read here.
  return readCountedBytes(buffer, *position, length, value);
}

template <class T, std::uint32_t Type>
bool FixedValue<T, Type>::serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const {
  std::int32_t p = *position;
  // Signed values are written as their unsigned bits: int16 -2 is written as FF FE.
  if (!writeTag(buffer, p, length) || remaining(p, length) < sizeof(T)) return false;
  putBigEndian(buffer + p, static_cast<typename Bits<T>::type>(value), sizeof(T));
  *position = p + static_cast<std::int32_t>(sizeof(T));
  return true;
}

template <class T, std::uint32_t Type>
bool FixedValue<T, Type>::deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) {
  if (remaining(*position, length) < sizeof(T)) return false;
  const std::uint64_t bits = getBigEndian(buffer + *position, sizeof(T));
  // Any nonzero byte reads as true. Other types are cast back through the unsigned type, so FF FE
  // returns to int16 -2.
  if constexpr (std::is_same_v<T, bool>)
    value = bits != 0;
  else
    value = static_cast<T>(static_cast<typename Bits<T>::type>(bits));
  *position += static_cast<std::int32_t>(sizeof(T));
  return true;
}

// Explicit instantiations for the nine tags readValue knows, since the member templates are
// defined only here.
template class FixedValue<std::uint8_t, ValueStruct::Uint8>;
template class FixedValue<std::int8_t, ValueStruct::Int8>;
template class FixedValue<std::uint16_t, ValueStruct::Uint16>;
template class FixedValue<std::int16_t, ValueStruct::Int16>;
template class FixedValue<std::uint32_t, ValueStruct::Uint32>;
template class FixedValue<std::int32_t, ValueStruct::Int32>;
template class FixedValue<std::uint64_t, ValueStruct::Uint64>;
template class FixedValue<std::int64_t, ValueStruct::Int64>;
template class FixedValue<bool, ValueStruct::Bool>;

bool KeyValueMap::serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const {
  // A null position means starting at 0 and reporting nothing back.
  std::int32_t p = position ? *position : 0;
  if (!writeU32(buffer, p, length, static_cast<std::uint32_t>(entries.size()))) return false;
  for (const auto& [key, value] : entries) {
    if (!writeU32(buffer, p, length, static_cast<std::uint32_t>(key.size())) ||
        !writeBytes(buffer, p, length, key) || !value->serialize(buffer, &p, length))
      return false;
  }
  if (position) *position = p;
  return true;
}

std::uint32_t KeyValueMap::size() const {
  // Starts at 4 for the count; each entry adds 4 for the key length, the key, and the value's own
  // size.
  std::uint32_t total = 4;
  for (const auto& [key, value] : entries) total += 4 + static_cast<std::uint32_t>(key.size()) + value->size();
  return total;
}

bool KeyValueMap::deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) {
  std::int32_t p = position ? *position : 0;
  // Cleared first, so after a failure the map is empty rather than holding old entries.
  entries.clear();
  std::uint32_t rawCount = 0;
  if (!readU32(buffer, p, length, rawCount)) return false;
  const auto count = static_cast<std::int32_t>(rawCount);
  // Filled aside and moved in only when every entry has been read.
  std::map<std::string, std::unique_ptr<ISerializable>> fresh;
  for (std::int32_t i = 0; i < count; ++i) {
    std::string key;
    if (!readCountedBytes(buffer, p, length, key)) return false;
    auto value = ValueStruct::readValue(buffer, &p, length);
    if (!value) return false;
    // A repeated key keeps the later value.
    fresh[key] = std::move(value);
  }
  entries = std::move(fresh);
  if (position) *position = p;
  return true;
}

const ISerializable* KeyValueMap::get(const std::string& key) const {
  const auto found = entries.find(key);
  // Null for an absent key; the map keeps ownership of the value.
  return found == entries.end() ? nullptr : found->second.get();
}

void KeyValueMap::set(const std::string& key, std::unique_ptr<ISerializable> value) {
  // Replaces and destroys any earlier value under the same key.
  entries[key] = std::move(value);
}
