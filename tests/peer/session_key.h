// A Blowfish key with its IV, and its wrapped form for an RSA key:
// type, key length, key, IV length, IV and a SHA-1 of those, RSA-encrypted
// with PKCS #1 v1.5 padding.
#pragma once

#include "peer/bytes.h"
#include "peer/crypto.h"

#include <cstdint>

namespace peer {

struct SessionKey {
    uint16_t type = 1;
    Bytes iv;
    Bytes key;

    // A new key of type 1 with `bits` / 8 random key bytes and an 8-byte IV.
    static SessionKey random(unsigned bits = 128);

    // The blob before RSA: type, K, key, V, IV, SHA-1 of the preceding bytes.
    Bytes blobPlaintext() const;
    Bytes wrap(const PKey& publicKey) const { return rsaEncrypt(publicKey, blobPlaintext()); }

    // Parses and checks a blob plaintext (lengths, no trailing bytes, digest).
    static SessionKey parse(const Bytes& plaintext);
    static SessionKey unwrap(const PKey& privateKey, const Bytes& blob) { return parse(rsaDecrypt(privateKey, blob)); }

    bool operator==(const SessionKey& other) const {
        return type == other.type && iv == other.iv && key == other.key;
    }
    bool operator!=(const SessionKey& other) const { return !(*this == other); }
};

}  // namespace peer
