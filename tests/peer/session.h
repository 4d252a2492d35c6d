// An authenticated connection: envelopes under the session key.
#pragma once

#include "peer/codes.h"
#include "peer/connection.h"
#include "peer/envelope.h"

namespace peer {

class Session {
public:
    Session(Connection& connection, SessionKey key) : connection_(connection), envelope_(std::move(key)) {}

    // PROT_ENCRYPTED_MESSAGE, N and the sealed payload, in one send.
    void send(const Bytes& payload) { sendCiphertext(envelope_.seal(payload)); }
    void send(const Writer& payload) { send(payload.bytes()); }
    // An envelope with any ciphertext (tampered, truncated, foreign key).
    void sendCiphertext(const Bytes& ciphertext);
    // Expects PROT_ENCRYPTED_MESSAGE and returns the checked payload.
    Bytes receive() { return envelope_.open(receiveCiphertext()); }
    // The same, up to the ciphertext as it came.
    Bytes receiveCiphertext();
    // PROT_FINISHED: the server has no more requests.
    void finish() { connection_.sendCode(PROT_FINISHED); }

    Connection& connection() { return connection_; }
    const Envelope& envelope() const { return envelope_; }

private:
    Connection& connection_;
    Envelope envelope_;
};

}  // namespace peer
