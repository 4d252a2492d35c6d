// readPublicKey calls the RSA PEM reader, which OpenSSL 3 deprecates.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/rsa_key.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// The text `write` puts into a memory BIO; "" when it fails.
template <class Write>
std::string pemText(Write write) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

RsaKeyPtr adoptRsaKey(EVP_PKEY* key) {
  if (key == nullptr) return RsaKeyPtr();
  return RsaKeyPtr(key, EVP_PKEY_free);
}

PkeyContext contextFor(const RsaKeyPtr& key) {
  return PkeyContext(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
}

std::string publicKeyPem(const RsaKeyPtr& key) {
  if (!key) return "";
  return pemText([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
}

std::string privateKeyPem(const RsaKeyPtr& key) {
  if (!key) return "";
  return pemText([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Bio memoryStream(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Bio(nullptr, BIO_free);
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

RsaKeyPtr readPublicKey(BIO* pem) {
  // Not the generic reader: it tries every decoder of the providers under
  // their locks, some hundreds of microseconds a key, a lever for any peer
  // that sends one before it has proved anything.
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(PEM_read_bio_RSA_PUBKEY(pem, nullptr, nullptr, nullptr), RSA_free);
  if (!rsa && BIO_reset(pem) == 1) rsa.reset(PEM_read_bio_RSAPublicKey(pem, nullptr, nullptr, nullptr));
  if (!rsa || RSA_test_flags(rsa.get(), RSA_FLAG_TYPE_MASK) != RSA_FLAG_TYPE_RSA) return RsaKeyPtr();
  RsaKeyPtr key = adoptRsaKey(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return RsaKeyPtr();
  rsa.release();
  return key;
}

RsaKeyPtr publicKeyFromPem(const std::string& pem) {
  const Bio bio = memoryStream(pem);
  return bio ? readPublicKey(bio.get()) : RsaKeyPtr();
}
