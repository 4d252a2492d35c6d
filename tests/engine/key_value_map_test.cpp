/*
 * These tests exercise the binary wire form of KeyValueMap. A record is a 4-byte big-endian entry
 * count, then each entry as a 4-byte key length, the key bytes, a 4-byte tag and the value's
 * payload. The helpers encode a map into a buffer sized by size(), decode bytes into a map, and
 * cast a stored value to a concrete class. The cases cover the exact byte layout, round trips of
 * every value class, rejected records, duplicate keys and an undersized output buffer.
 */
#include "engine/key_value_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer is exactly size() bytes, so the check that position ends at out.size() confirms that
// size() agrees with what serialize writes.
Bytes encode(const KeyValueMap& map) {
  Bytes out(map.size());
  std::int32_t position = 0;
  EXPECT_TRUE(map.serialize(out.data(), &position, static_cast<std::uint32_t>(out.size())));
  EXPECT_EQ(position, static_cast<std::int32_t>(out.size()));
  return out;
}

bool decode(KeyValueMap& map, const Bytes& bytes) {
  // Position is passed as nullptr because callers here look only at the result and the map's
  // contents.
  return map.deserialize(bytes.data(), nullptr, static_cast<std::uint32_t>(bytes.size()));
}

template <class V>
const V* as(const KeyValueMap& map, const std::string& key) {
  // Returns nullptr when the key is absent or the stored value is of another class, which lets
  // tests tell classes of equal width apart.
  return dynamic_cast<const V*>(map.get(key));
}

TEST(KeyValueMap, EmptyMapIsFourZeroBytes) {
  KeyValueMap map;
  EXPECT_EQ(encode(map), (Bytes{0, 0, 0, 0}));
  KeyValueMap back;
  EXPECT_TRUE(decode(back, {0, 0, 0, 0}));
  EXPECT_EQ(back.count(), 0u);
}

TEST(KeyValueMap, OneUint8EntryEncodesAsTheWireForm) {
  KeyValueMap map;
  map.set("a", std::make_unique<Uint8Value>(7));
  // Count 1 (4 bytes), key length 1 (4), 'a' (1), tag 2 (4), payload 7 (1) gives 14 bytes,
  // matching size().
  const Bytes expected{0, 0, 0, 1, 0, 0, 0, 1, 0x61, 0, 0, 0, 2, 7};
  EXPECT_EQ(map.size(), 14u);
  EXPECT_EQ(encode(map), expected);
}

TEST(KeyValueMap, EveryValueClassRoundTrips) {
  KeyValueMap map;
  map.set("s", std::make_unique<StringValue>("caf\xc3\xa9"));
  map.set("u8", std::make_unique<Uint8Value>(0xFE));
  map.set("i8", std::make_unique<Int8Value>(-2));
  map.set("u16", std::make_unique<Uint16Value>(0xBEEF));
  map.set("i16", std::make_unique<Int16Value>(-300));
  map.set("u32", std::make_unique<Uint32Value>(0xDEADBEEF));
  map.set("i32", std::make_unique<Int32Value>(-70000));
  map.set("u64", std::make_unique<Uint64Value>(0x0102030405060708ULL));
  map.set("i64", std::make_unique<Int64Value>(-5000000000LL));
  map.set("b", std::make_unique<BoolValue>(true));
  const Bytes bytes = encode(map);

  KeyValueMap back;
  ASSERT_TRUE(decode(back, bytes));
  EXPECT_EQ(back.count(), 10u);
  EXPECT_EQ(as<StringValue>(back, "s")->value, "caf\xc3\xa9");
  EXPECT_EQ(as<Uint8Value>(back, "u8")->value, 0xFE);
  EXPECT_EQ(as<Int8Value>(back, "i8")->value, -2);
  EXPECT_EQ(as<Uint16Value>(back, "u16")->value, 0xBEEF);
  EXPECT_EQ(as<Int16Value>(back, "i16")->value, -300);
  EXPECT_EQ(as<Uint32Value>(back, "u32")->value, 0xDEADBEEFu);
  EXPECT_EQ(as<Int32Value>(back, "i32")->value, -70000);
  EXPECT_EQ(as<Uint64Value>(back, "u64")->value, 0x0102030405060708ULL);
  EXPECT_EQ(as<Int64Value>(back, "i64")->value, -5000000000LL);
  EXPECT_TRUE(as<BoolValue>(back, "b")->value);
  // Classes of the same width are told apart by their tag.
  EXPECT_EQ(as<Int8Value>(back, "u8"), nullptr);
}

TEST(KeyValueMap, Uint64PayloadIsHighWordFirst) {
  Uint64Value value(0x0102030405060708ULL);
  Bytes out(12);
  std::int32_t position = 0;
  ASSERT_TRUE(value.serialize(out.data(), &position, 12));
  // Tag 8, then the high 32 bits 01 02 03 04, then the low 32 bits 05 06 07 08, for 12 bytes in
  // all.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// One entry "k" whose value is the given tag and payload.
Bytes oneEntry(const Bytes& value) {
  // Count 1, key length 1 and key 'k'; the caller's tag and payload follow.
  Bytes out{0, 0, 0, 1, 0, 0, 0, 1, 'k'};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(KeyValueMap, InvalidRecordsFailAndLeaveTheMapEmpty) {
  const struct {
    const char* what;
    Bytes record;
  } cases[] = {
      {"tag 0", oneEntry({0, 0, 0, 0, 7})},
      {"tag 11", oneEntry({0, 0, 0, 11, 7})},
      {"string one byte longer than the rest", oneEntry({0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'})},
      {"string length with the top bit set", oneEntry({0, 0, 0, 1, 0x80, 0, 0, 2, 'a', 'b'})},
      {"cut inside the last value", oneEntry({0, 0, 0, 6, 1, 2})},
      {"key longer than the rest", {0, 0, 0, 1, 0, 0, 0, 9, 'k'}},
      {"count without entries", {0, 0, 0, 2}},
      {"shorter than the count", {0, 0, 0}},
  };
  // Each case starts from a map already holding "old", so the count check shows a failed decode
  // leaves neither old nor partly read entries.
  for (const auto& c : cases) {
    KeyValueMap map;
    map.set("old", std::make_unique<Uint8Value>(1));
    EXPECT_FALSE(decode(map, c.record)) << c.what;
    EXPECT_EQ(map.count(), 0u) << c.what;
  }
}

TEST(KeyValueMap, LaterDuplicateKeyWins) {
  Bytes record{0, 0, 0, 2};
  // Two entries both keyed "k" with tag 2, holding 1 then 2; decoding keeps one entry with the
  // second value.
  for (std::uint8_t v : {1, 2}) {
    const Bytes entry{0, 0, 0, 1, 'k', 0, 0, 0, 2, v};
    record.insert(record.end(), entry.begin(), entry.end());
  }
  KeyValueMap map;
  ASSERT_TRUE(decode(map, record));
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(as<Uint8Value>(map, "k")->value, 2);
}

TEST(KeyValueMap, CountWithTopBitSetIsAnEmptyMap) {
  KeyValueMap map;
  std::int32_t position = 0;
  // The count 0x80000001 has its top bit set, so decoding succeeds with no entries and reads only
  // those 4 bytes, leaving 0xAA unread.
  const Bytes record{0x80, 0, 0, 1, 0xAA};
  EXPECT_TRUE(map.deserialize(record.data(), &position, static_cast<std::uint32_t>(record.size())));
  EXPECT_EQ(map.count(), 0u);
  EXPECT_EQ(position, 4);
}

TEST(KeyValueMap, SerializeRefusesABufferTooSmall) {
  KeyValueMap map;
  map.set("name", std::make_unique<StringValue>("value"));
  // The buffer is one byte short, so serialize must fail without advancing position.
  Bytes out(map.size() - 1);
  std::int32_t position = 0;
  EXPECT_FALSE(map.serialize(out.data(), &position, static_cast<std::uint32_t>(out.size())));
  EXPECT_EQ(position, 0);
}

}  // namespace
