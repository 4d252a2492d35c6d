// RSA helpers for the key tests: fresh keys and raw PKCS #1 v1.5 wrapping.
#pragma once

#include "net/rsa_key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

namespace testkeys {

inline RsaKeyPtr newRsaKey() {
  return adoptRsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
}

// Encrypts `plain` for `key` as the agent's wrapping does, without its framing.
inline std::string rsaWrap(const RsaKeyPtr& key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  std::string out(EVP_PKEY_get_size(key.get()), '\0');
  size_t length = out.size();
  EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
  EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &length,
                                reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  return out;
}

inline std::string sha1(const std::string& data) {
  unsigned char digest[20];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

inline std::string be16(unsigned v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The plaintext of a wrapped key: type, key length, key, IV length, IV.
inline std::string keyFields(unsigned type, const std::string& key, const std::string& iv) {
  return be16(type) + be16(key.size()) + key + be16(iv.size()) + iv;
}

}  // namespace testkeys
