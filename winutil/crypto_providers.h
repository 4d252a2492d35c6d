// The OpenSSL providers and algorithms the agent uses, loaded once per
// process: the default provider together with the legacy one (Blowfish).
#pragma once

#include <openssl/evp.h>

namespace winutil {

// Loads the default and legacy providers into the default library context.
// Thread-safe; later calls do nothing. Raises winutil::AgentException when a
// provider cannot be loaded.
void loadCryptoProviders();

// Fetched once, after loadCryptoProviders(); valid for the process lifetime.
const EVP_CIPHER* blowfishCbc();
const EVP_MD* md5();

}  // namespace winutil
