/*
 * Makes, serialises and checks session keys; parse undoes blobPlaintext field by field.
 */
#include "peer/session_key.h"

#include "peer/errors.h"

namespace peer {

SessionKey SessionKey::random(unsigned bits) {
    // Accepts 32 to 128 bits in steps of 8, so 4 to 16 key bytes; the IV is 8 bytes whatever the
    // size.
    if (bits % 8 != 0 || bits < 32 || bits > 128)
        throw CryptoError("key size " + std::to_string(bits) + " invalid: 32 to 128 bits in whole bytes");
    SessionKey k;
    k.key = randomBytes(bits / 8);
    k.iv = randomBytes(8);
    return k;
}

Bytes SessionKey::blobPlaintext() const {
    Writer w;
    w.u16(type).u16(static_cast<uint16_t>(key.size())).raw(key).u16(static_cast<uint16_t>(iv.size())).raw(iv);
    Bytes body = w.bytes();
    return body + sha1(body);
}

SessionKey SessionKey::parse(const Bytes& plaintext) {
    SessionKey k;
    Reader r(plaintext);
    Bytes digest;
    try {
        k.type = r.u16();
        k.key = r.raw(r.u16());
        k.iv = r.raw(r.u16());
        digest = r.raw(20);
    } catch (const ProtocolError&) {
        throw CryptoError("key blob too short");
    }
    if (r.remaining() != 0)
        throw CryptoError("key blob has " + std::to_string(r.remaining()) + " unexpected bytes after its digest");
    // Reaching here means every field was read, so the text holds at least 26 bytes and its last
    // 20 are the digest.
    if (sha1(plaintext.substr(0, plaintext.size() - 20)) != digest) throw CryptoError("key blob fails its SHA-1 check");
    return k;
}

}  // namespace peer
