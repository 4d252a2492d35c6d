// The cipher layer of the request envelope: the payload's length, the
// payload and its SHA-1 digest under Blowfish-CBC with the session key.
#pragma once

#include "net/key_msg.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace Encryption {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// An empty context; every encrypt or decrypt call sets it up anew.
CipherContext newCipherContext();

// The ciphertext of `payload`; always starts from the key's own IV.
std::string encryptMessage(const KeyMsg& sessionKey, EVP_CIPHER_CTX* context,
                           const std::string& payload);
// The payload of `ciphertext`, after its length and digest checks.
std::string decryptMessage(const KeyMsg& sessionKey, EVP_CIPHER_CTX* context,
                           const std::string& ciphertext);

}  // namespace Encryption
