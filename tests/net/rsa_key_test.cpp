#include "net/rsa_key.h"

#include "net/allow_directory.h"
#include "net/key_msg.h"
#include "rsa_fixture.h"

#include <openssl/encoder.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// `key`'s public half as PEM in the given structure.
std::string publicPem(const RsaKeyPtr& key, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  EXPECT_EQ(1, OSSL_ENCODER_to_data(ctx, &data, &length));
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

// The public keys a server may send or an allow file may hold: an RSA key in
// either PEM form reads as that key and wraps a key for it; nothing else reads.
TEST(ReadPublicKey, ReadsAnRsaKeyInEitherPemFormAndNothingElse) {
  const RsaKeyPtr rsa = testkeys::newRsaKey();
  const struct {
    const char* name;
    std::string pem;
    bool reads;
  } cases[] = {
      {"SubjectPublicKeyInfo", publicKeyPem(rsa), true},
      {"PKCS #1", publicPem(rsa, "type-specific"), true},
      {"EC", publicKeyPem(adoptRsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))), false},
      {"RSA-PSS", publicKeyPem(adoptRsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA-PSS", size_t{1024}))), false},
      {"garbage", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.pem.empty() && c.reads);
    const RsaKeyPtr key = publicKeyFromPem(c.pem);
    ASSERT_EQ(c.reads, static_cast<bool>(key));
    if (!c.reads) continue;
    EXPECT_TRUE(Net::rsaPublicKeysEqual(key, rsa));
    const KeyMsg sent(1, 128);
    EXPECT_FALSE(KeyMsg(rsa, sent.encrypt(key)) != sent);
  }
}

}  // namespace
