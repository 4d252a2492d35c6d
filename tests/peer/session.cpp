/*
 * Frames ciphertext as PROT_ENCRYPTED_MESSAGE, a 32-bit length and the bytes, and reads such a
 * frame back without opening it.
 */
#include "peer/session.h"

#include "peer/errors.h"

namespace peer {

void Session::sendCiphertext(const Bytes& ciphertext) {
    if (ciphertext.size() > 0xFFFFFFFFu) throw Error("ciphertext too long for an envelope");
    connection_.send(Writer().u32(PROT_ENCRYPTED_MESSAGE).u32(static_cast<uint32_t>(ciphertext.size())).raw(ciphertext));
}

Bytes Session::receiveCiphertext() {
    connection_.expectCode(PROT_ENCRYPTED_MESSAGE);
    return connection_.readString();
}

}  // namespace peer
