// The encrypted envelope: plaintext L (32 bits), L payload bytes and the
// SHA-1 of the payload, under Blowfish-CBC with the session key and its IV.
#pragma once

#include "peer/bytes.h"
#include "peer/session_key.h"

namespace peer {

class Envelope {
public:
    explicit Envelope(SessionKey key) : key_(std::move(key)) {}

    // L, the payload and its SHA-1: what gets encrypted.
    static Bytes plaintext(const Bytes& payload);
    // The cipher alone, for plaintexts built by hand.
    Bytes encrypt(const Bytes& plaintext) const;
    Bytes decrypt(const Bytes& ciphertext) const;

    Bytes seal(const Bytes& payload) const { return encrypt(plaintext(payload)); }
    // Decrypts and checks length and digest; returns the payload.
    Bytes open(const Bytes& ciphertext) const;

    const SessionKey& key() const { return key_; }

private:
    SessionKey key_;
};

}  // namespace peer
