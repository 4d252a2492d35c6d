// The OpenSSL pieces the server side needs: RSA keys and their PEM forms,
// PKCS #1 v1.5 encryption, SHA-1 and SHA-256, random bytes and Blowfish-CBC.
#pragma once

#include "peer/bytes.h"

#include <memory>

#include <openssl/evp.h>

namespace peer {

using PKey = std::shared_ptr<EVP_PKEY>;

Bytes sha1(const Bytes& data);
Bytes sha256(const Bytes& data);
Bytes randomBytes(std::size_t count);

// A fresh RSA key: 1024 bits, exponent 65537.
PKey generateRsaKey();
// PEM public key, SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") or PKCS #1.
PKey parsePublicKey(const Bytes& pem);
// PEM private key, PKCS #8 or PKCS #1; nothing encrypted.
PKey parsePrivateKey(const Bytes& pem);
// SubjectPublicKeyInfo PEM text ("-----BEGIN PUBLIC KEY-----").
Bytes publicKeyPem(const PKey& key);
// Unencrypted PKCS #8 PEM text ("-----BEGIN PRIVATE KEY-----").
Bytes privateKeyPem(const PKey& key);
// Same modulus and exponent.
bool samePublicKey(const PKey& a, const PKey& b);

// RSA with PKCS #1 v1.5 padding.
Bytes rsaEncrypt(const PKey& publicKey, const Bytes& plaintext);
Bytes rsaDecrypt(const PKey& privateKey, const Bytes& ciphertext);

// Blowfish-CBC with PKCS #5 padding, the key length set to the key's size.
Bytes blowfishCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input);

// The same cipher for many messages under one key and IV: the key schedule
// is made once, each message starts again from the IV.
class BlowfishCbc {
public:
    BlowfishCbc(bool encrypt, const Bytes& key, const Bytes& iv);
    // Ciphers `count` bytes into `out`, which has room for count + 8;
    // returns the bytes written.
    std::size_t run(const char* in, std::size_t count, char* out);
    Bytes run(const Bytes& input);

private:
    bool encrypt_;
    Bytes iv_;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

}  // namespace peer
