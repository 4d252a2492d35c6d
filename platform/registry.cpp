/*
 * Encodes texts, numbers and lists into RegValue bytes and decodes them back, without requiring
 * the bytes to follow the layout.
 */
#include "platform/registry.h"

#include <cstring>

namespace platform {

RegValue RegValue::string(const std::string& text, ValueType type) {
  RegValue v;
  v.type = type;
  v.bytes.assign(text.begin(), text.end());
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::dword(std::uint32_t value) {
  RegValue v;
  v.type = ValueType::Dword;
  // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return v;
}

RegValue RegValue::multiString(const std::vector<std::string>& texts) {
  RegValue v;
  v.type = ValueType::MultiString;
  for (const auto& t : texts) {
    v.bytes.insert(v.bytes.end(), t.begin(), t.end());
    v.bytes.push_back(0);
  }
  // The extra NUL ends the list, so an empty list is the single byte 0.
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::binary(std::vector<std::uint8_t> bytes) {
  RegValue v;
  v.type = ValueType::Binary;
  v.bytes = std::move(bytes);
  return v;
}

std::string RegValue::text() const {
  std::string s(bytes.begin(), bytes.end());
  // With no NUL the whole byte string is the text.
  return s.substr(0, s.find('\0'));
}

std::uint32_t RegValue::number() const {
  if (bytes.size() < 4) return 0;
  std::uint32_t n = 0;
  // Only the first four bytes count.
  for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[i];
  return n;
}

std::vector<std::string> RegValue::texts() const {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) {
      cur.push_back(static_cast<char>(bytes[i]));
      continue;
    }
    // An empty element ends the list, so {"a", "", "b"} reads back as {"a"}.
    if (cur.empty()) break;  // the final NUL
    out.push_back(cur);
    cur.clear();
  }
  // A last text without its NUL is still returned.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace platform
