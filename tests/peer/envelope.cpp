/*
 * Builds and checks the encrypted envelope. plaintext() frames a payload as its 32-bit length, the
 * bytes and their SHA-1; seal() encrypts that frame; open() decrypts, then checks the length field
 * and the digest before returning the payload.
 */
#include "peer/envelope.h"

#include "peer/errors.h"

namespace peer {

namespace {
constexpr std::size_t kDigestSize = 20;
}

Bytes Envelope::plaintext(const Bytes& payload) {
    // The 24 bytes are the 4-byte length field and the 20-byte digest, so the whole frame still
    // fits a 32-bit size.
    if (payload.size() > 0xFFFFFFFFu - 24) throw Error("payload too long for an envelope");
    return Writer().u32(static_cast<uint32_t>(payload.size())).raw(payload).raw(sha1(payload)).bytes();
}

Bytes Envelope::encrypt(const Bytes& plaintext) const { return blowfishCbc(true, key_.key, key_.iv, plaintext); }

Bytes Envelope::decrypt(const Bytes& ciphertext) const {
    return blowfishCbc(false, key_.key, key_.iv, ciphertext);
}

Bytes Envelope::open(const Bytes& ciphertext) const {
    Bytes plain = decrypt(ciphertext);
    if (plain.size() < 4 + kDigestSize)
        throw ProtocolError("envelope plaintext of " + std::to_string(plain.size()) + " bytes is too short");
    // Held as 64 bits so the length plus 24 cannot wrap. For example, 0xFFFFFFF0 plus 24 would
    // wrap to 8 in 32 bits.
    uint64_t length = getU32(reinterpret_cast<const unsigned char*>(plain.data()));
    if (length + 4 + kDigestSize != plain.size())
        throw ProtocolError("envelope length field " + std::to_string(length) + " does not fit a plaintext of " +
                            std::to_string(plain.size()) + " bytes");
    Bytes payload = plain.substr(4, length);
    // The size check above leaves exactly the last 20 bytes for this comparison.
    if (sha1(payload) != plain.substr(4 + length)) throw ProtocolError("envelope fails its SHA-1 check");
    return payload;
}

}  // namespace peer
