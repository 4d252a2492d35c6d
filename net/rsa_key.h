// RSA keys held by shared owners whose deleter frees them.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

using RsaKeyPtr = boost::shared_ptr<EVP_PKEY>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Takes ownership of `key` (may be null: gives an empty pointer).
RsaKeyPtr adoptRsaKey(EVP_PKEY* key);

// A context for operations with `key`; empty when there is no key.
PkeyContext contextFor(const RsaKeyPtr& key);

// The public half as PEM SubjectPublicKeyInfo text ("BEGIN PUBLIC KEY"); "" on failure.
std::string publicKeyPem(const RsaKeyPtr& key);
// The private key as unencrypted PKCS #8 PEM text ("BEGIN PRIVATE KEY"); "" on failure.
std::string privateKeyPem(const RsaKeyPtr& key);
// A read-only memory stream over `text` (which must outlive it); empty when
// it cannot be made.
Bio memoryStream(const std::string& text);
// Reads, from a memory stream, PEM text of an RSA public key as a
// SubjectPublicKeyInfo or a PKCS #1 RSAPublicKey; empty when it holds none.
RsaKeyPtr readPublicKey(BIO* pem);
// readPublicKey over a memory stream of `pem`.
RsaKeyPtr publicKeyFromPem(const std::string& pem);
