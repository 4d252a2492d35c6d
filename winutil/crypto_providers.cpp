/*
 * Loads the OpenSSL default and legacy providers and fetches Blowfish-CBC and MD5 once, on first
 * use. The work sits behind a function-local static, whose initialisation C++ makes thread-safe.
 */
#include "winutil/crypto_providers.h"

#include <openssl/provider.h>

#include <mutex>
#include <string>

#include "winutil/exceptions.h"

namespace winutil {

namespace {

struct Algorithms {
  EVP_CIPHER* blowfishCbc = nullptr;
  EVP_MD* md5 = nullptr;
};

// Providers and fetched algorithms stay loaded until the process ends.
const Algorithms& algorithms() {
  // If the lambda throws, the static stays uninitialised and the next call tries again. The
  // providers are loaded before the fetch so that the legacy cipher can be found.
  static const Algorithms loaded = [] {
    for (const char* name : {"default", "legacy"})
      if (OSSL_PROVIDER_load(nullptr, name) == nullptr)
        throw AgentException(std::string("Failed to load the OpenSSL ") + name + " provider",
                             WINUTIL_LOCATION);
    Algorithms a;
    a.blowfishCbc = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    a.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (a.blowfishCbc == nullptr || a.md5 == nullptr)
      throw AgentException("Failed to fetch the Blowfish-CBC and MD5 algorithms", WINUTIL_LOCATION);
    return a;
  }();
  return loaded;
}

}  // namespace

void loadCryptoProviders() { algorithms(); }

const EVP_CIPHER* blowfishCbc() { return algorithms().blowfishCbc; }

const EVP_MD* md5() { return algorithms().md5; }

}  // namespace winutil
