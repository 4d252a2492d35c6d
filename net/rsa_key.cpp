#include "net/rsa_key.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/pem.h>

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
  RsaKeyPtr key = adoptRsaKey(PEM_read_bio_PUBKEY(pem, nullptr, nullptr, nullptr));
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) return RsaKeyPtr();
  return key;
}

RsaKeyPtr publicKeyFromPem(const std::string& pem) {
  const Bio bio = memoryStream(pem);
  return bio ? readPublicKey(bio.get()) : RsaKeyPtr();
}
