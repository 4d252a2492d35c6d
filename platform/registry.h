// The local machine's registry: keys addressed by backslash paths below the
// machine root ("SYSTEM\\CurrentControlSet\\Services\\kestrad"). Paths and value
// names compare case-insensitively and keep their case.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class ValueType : std::uint32_t { String = 1, ExpandString = 2, Binary = 3, Dword = 4, MultiString = 7 };

// Strings: 8-bit text + NUL; multi-strings: each text + NUL, then a final NUL;
// DWORD: 4 bytes little-endian.
struct RegValue {
  ValueType type = ValueType::Binary;
  std::vector<std::uint8_t> bytes;

  static RegValue string(const std::string& text, ValueType type = ValueType::String);
  static RegValue dword(std::uint32_t value);
  static RegValue multiString(const std::vector<std::string>& texts);
  static RegValue binary(std::vector<std::uint8_t> bytes);

  // The text up to the first NUL (String, ExpandString).
  std::string text() const;
  // The value of a 4-byte DWORD; 0 when shorter.
  std::uint32_t number() const;
  // The texts of a multi-string.
  std::vector<std::string> texts() const;

  bool operator==(const RegValue& o) const { return type == o.type && bytes == o.bytes; }
};

enum class KeyAccess { Query, Full };

class RegKey {
 public:
  virtual ~RegKey() = default;
  // FileNotFound when the value is missing; MoreData when it is longer than maxBytes.
  virtual Result<RegValue> get(const std::string& name, std::size_t maxBytes = SIZE_MAX) = 0;
  // AccessDenied on keys opened for Query.
  virtual Status put(const std::string& name, const RegValue& value) = 0;
  // FileNotFound when the value is missing; AccessDenied on Query keys.
  virtual Status erase(const std::string& name) = 0;
  // Names of the key's values, in stored order.
  virtual Result<std::vector<std::string>> valueNames() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // FileNotFound when the key does not exist.
  virtual Result<std::unique_ptr<RegKey>> open(const std::string& path, KeyAccess access) = 0;
  // Creates the key and its parents when missing.
  virtual Result<std::unique_ptr<RegKey>> openOrCreate(const std::string& path) = 0;
  // Removes a key and every key below it; FileNotFound when it does not exist.
  virtual Status removeTree(const std::string& path) = 0;
  // Names (last component) of the direct subkeys of a key.
  virtual Result<std::vector<std::string>> subkeys(const std::string& path) = 0;
};

}  // namespace platform
