// A symmetric (Blowfish) key with its initialisation vector.
#pragma once

#include "net/rsa_key.h"

#include <cstddef>
#include <cstdint>
#include <string>

class KeyMsg {
 public:
  static constexpr std::uint16_t minBits = 32;
  static constexpr std::uint16_t maxBits = 128;
  static constexpr std::size_t ivLength = 8;

  // A new random key of `bits` bits with an 8-byte IV; the type is always 1.
  KeyMsg(std::uint16_t type, std::uint16_t bits);
  // Rebuilds a key from a blob wrapped for the public half of `privateKey`.
  KeyMsg(const RsaKeyPtr& privateKey, const std::string& blob);
  // The key of `form`'s key and IV lengths that `blob`, wrapped for the public
  // half of `privateKey`, holds. Any other blob (bad padding, a wrong length,
  // another layout, a wrong digest) gives a fresh random key of `form`'s type
  // and lengths instead, on the same path and without a branch on what the
  // blob decrypts to: the result fails a comparison with `form` like any
  // wrong key, and neither it nor the time taken tells the failures apart.
  static KeyMsg unwrapAs(const KeyMsg& form, const RsaKeyPtr& privateKey, const std::string& blob);
  // A key with the given fields, as read from a message.
  KeyMsg(std::uint16_t type, std::string key, std::string iv);

  // The wrapped blob of this key for `rsa` (only its public half is used).
  std::string encrypt(const RsaKeyPtr& rsa) const;

  bool operator!=(const KeyMsg& other) const;
  bool operator==(const KeyMsg& other) const { return !(*this != other); }

  std::uint16_t getType() const { return type; }
  std::string getIV() const { return iv; }
  std::string getKey() const { return key; }

 private:
  // type, key length, key, IV length, IV (the blob without its digest).
  std::string fields() const;

  std::uint16_t type;
  std::string iv;
  std::string key;
};
