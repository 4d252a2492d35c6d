// RSA keys held by shared owners whose deleter frees them.
#pragma once

#include <openssl/evp.h>

#include <boost/shared_ptr.hpp>
#include <string>

using RsaKeyPtr = boost::shared_ptr<EVP_PKEY>;

// Takes ownership of `key` (may be null: gives an empty pointer).
RsaKeyPtr adoptRsaKey(EVP_PKEY* key);

// The public half as PEM SubjectPublicKeyInfo text ("BEGIN PUBLIC KEY"); "" on failure.
std::string publicKeyPem(const RsaKeyPtr& key);
// Parses PEM SubjectPublicKeyInfo text holding an RSA key; empty when it holds none.
RsaKeyPtr publicKeyFromPem(const std::string& pem);
