// A small self-describing record of named, typed values with a big-endian
// byte encoding: the attribute record that describes each file of a file
// restore.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The transfer operations take a buffer, a position inside it (read at entry,
// advanced on success) and the buffer's total length; they report failure
// only through their result.
class ISerializable {
 public:
  ISerializable() = default;
  ISerializable(const ISerializable&) = delete;
  ISerializable& operator=(const ISerializable&) = delete;
  virtual ~ISerializable() = default;

  virtual bool serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const = 0;
  virtual std::uint32_t size() const = 0;
  virtual bool deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) = 0;
};

class ValueStruct : public ISerializable {
 public:
  enum Tag : std::uint32_t {
    String = 1,
    Uint8 = 2,
    Int8 = 3,
    Uint16 = 4,
    Int16 = 5,
    Uint32 = 6,
    Int32 = 7,
    Uint64 = 8,
    Int64 = 9,
    Bool = 10,
  };

  virtual std::uint32_t type() const = 0;

  // A new value read from its tag and payload, or null (the position is then
  // unchanged).
  static std::unique_ptr<ValueStruct> readValue(const std::uint8_t* buffer, std::int32_t* position,
                                                std::uint32_t length);

 protected:
  static constexpr std::uint32_t tagLength = 4;
  // Writes the tag when it fits.
  bool writeTag(std::uint8_t* buffer, std::int32_t& position, std::uint32_t length) const;
};

class StringValue : public ValueStruct {
 public:
  StringValue() = default;
  explicit StringValue(std::string value) : value(std::move(value)) {}

  bool serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const override;
  std::uint32_t size() const override;
  bool deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) override;
  std::uint32_t type() const override { return String; }

  std::string value;
};

// The fixed-width values: T's bits, big-endian, under tag `Type`.
template <class T, std::uint32_t Type>
class FixedValue : public ValueStruct {
 public:
  FixedValue() = default;
  explicit FixedValue(T value) : value(value) {}

  bool serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const override;
  std::uint32_t size() const override { return tagLength + sizeof(T); }
  bool deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) override;
  std::uint32_t type() const override { return Type; }

  T value{};
};

using Uint8Value = FixedValue<std::uint8_t, ValueStruct::Uint8>;
using Int8Value = FixedValue<std::int8_t, ValueStruct::Int8>;
using Uint16Value = FixedValue<std::uint16_t, ValueStruct::Uint16>;
using Int16Value = FixedValue<std::int16_t, ValueStruct::Int16>;
using Uint32Value = FixedValue<std::uint32_t, ValueStruct::Uint32>;
using Int32Value = FixedValue<std::int32_t, ValueStruct::Int32>;
using Uint64Value = FixedValue<std::uint64_t, ValueStruct::Uint64>;
using Int64Value = FixedValue<std::int64_t, ValueStruct::Int64>;
using BoolValue = FixedValue<bool, ValueStruct::Bool>;

class KeyValueMap : public ISerializable {
 public:
  KeyValueMap() = default;

  // Without a position, writing starts at 0 and the end is not reported.
  bool serialize(std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) const override;
  std::uint32_t size() const override;
  // Without a position, reading starts at 0. A failure leaves the map empty.
  bool deserialize(const std::uint8_t* buffer, std::int32_t* position, std::uint32_t length) override;

  // The value under `key`, or null; the map keeps it.
  const ISerializable* get(const std::string& key) const;
  // Stores `value` under `key`, replacing what was there.
  void set(const std::string& key, std::unique_ptr<ISerializable> value);
  std::size_t count() const { return entries.size(); }

 private:
  std::map<std::string, std::unique_ptr<ISerializable>> entries;
};

extern template class FixedValue<std::uint8_t, ValueStruct::Uint8>;
extern template class FixedValue<std::int8_t, ValueStruct::Int8>;
extern template class FixedValue<std::uint16_t, ValueStruct::Uint16>;
extern template class FixedValue<std::int16_t, ValueStruct::Int16>;
extern template class FixedValue<std::uint32_t, ValueStruct::Uint32>;
extern template class FixedValue<std::int32_t, ValueStruct::Int32>;
extern template class FixedValue<std::uint64_t, ValueStruct::Uint64>;
extern template class FixedValue<std::int64_t, ValueStruct::Int64>;
extern template class FixedValue<bool, ValueStruct::Bool>;
