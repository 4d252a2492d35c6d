#include "net/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>

namespace {
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
}

RsaKeyPtr adoptRsaKey(EVP_PKEY* key) {
  if (key == nullptr) return RsaKeyPtr();
  return RsaKeyPtr(key, EVP_PKEY_free);
}

std::string publicKeyPem(const RsaKeyPtr& key) {
  if (!key) return "";
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

RsaKeyPtr publicKeyFromPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return RsaKeyPtr();
  RsaKeyPtr key = adoptRsaKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) return RsaKeyPtr();
  return key;
}
