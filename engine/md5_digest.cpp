/*
 * Wraps an OpenSSL EVP context for MD5. The constructor creates and starts it, add feeds bytes,
 * final returns the 16-byte sum, and of does all three for one buffer. Every OpenSSL failure
 * becomes an AgentException.
 */
#include "engine/md5_digest.h"

#include "winutil/crypto_providers.h"
#include "winutil/exceptions.h"

Md5Digest::Md5Digest() : context(EVP_MD_CTX_new()) {
  // A throwing constructor never runs the destructor, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (!context || EVP_DigestInit_ex(context, winutil::md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw winutil::AgentException("error starting MD5 digest", WINUTIL_LOCATION);
  }
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(context); }

void Md5Digest::add(const void* data, std::size_t count) {
  if (EVP_DigestUpdate(context, data, count) != 1)
    throw winutil::AgentException("error in MD5 digest", WINUTIL_LOCATION);
}

Md5Digest::Bytes Md5Digest::final() {
  Bytes digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1)
    throw winutil::AgentException("error ending MD5 digest", WINUTIL_LOCATION);
  return digest;
}

Md5Digest::Bytes Md5Digest::of(const void* data, std::size_t count) {
  Md5Digest digest;
  digest.add(data, count);
  return digest.final();
}
