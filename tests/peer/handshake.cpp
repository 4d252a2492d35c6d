/*
 * Drives the server's half of the handshake one step at a time. Each step records what it learns
 * in members that later steps read: the agent's version and parameter, recovery mode, the agent's
 * key, the session key and the challenge. run() calls the steps in protocol order: the key
 * exchange, then either host-init-complete or proceed, the agent's challenge, our response and its
 * verdict. Outside recovery mode the server then challenges the agent, and sends PROT_AUTH_OK only
 * when the answer matches.
 */
#include "peer/handshake.h"

#include "peer/errors.h"

namespace peer {

std::string outcomeName(HandshakeOutcome outcome) {
    switch (outcome) {
    case HandshakeOutcome::SessionUp: return "session-up";
    case HandshakeOutcome::Rejected: return "rejected";
    case HandshakeOutcome::HostInitComplete: return "host-init-complete";
    case HandshakeOutcome::AuthFailed: return "auth-failed";
    }
    // Reached only for values outside the four enumerators.
    return "unknown";
}

HandshakeOutcome Handshake::run(const HandshakeOptions& options) {
    if (!exchangeKeys(options)) return HandshakeOutcome::Rejected;
    if (options.hostInitOnly) {
        sendHostInitComplete();
        return HandshakeOutcome::HostInitComplete;
    }
    sendProceed();
    readChallenge();
    sendResponse();
    if (!readAuthResult()) return HandshakeOutcome::AuthFailed;
    // In recovery mode the session is up without the server challenging the agent.
    if (recovery_) return HandshakeOutcome::SessionUp;
    sendChallenge();
    if (!readChallengeResponse()) {
        // The agent is told of the failure on the wire before the exception reaches the test.
        connection_.sendCode(PROT_ERROR);
        throw ProtocolError("the agent's answer to the server's challenge is wrong");
    }
    sendAuthOk();
    return HandshakeOutcome::SessionUp;
}

bool Handshake::exchangeKeys(const HandshakeOptions& options) {
    try {
        // An agent that refuses the server's address sends PROT_REJECTED in place of its version.
        // That is caught here as a refusal; any other code is rethrown.
        readVersion();
    } catch (const UnexpectedCode& e) {
        // Address check before the exchange: the agent refuses at once.
        if (e.received() == PROT_REJECTED) return false;
        throw;
    }
    sendVersion(options.version);
    readParameter();
    sendParameter(options.parameter);
    readKeyRequest();
    sendPublicKey();
    return readAgentKey();
}

uint32_t Handshake::readVersion() {
    connection_.expectCode(PROT_VERSION);
    agentVersion_ = connection_.readU32();
    return agentVersion_;
}

void Handshake::sendVersion(uint32_t version) { connection_.send(Writer().u32(PROT_VERSION).u32(version)); }

uint32_t Handshake::readParameter() {
    connection_.expectCode(PROT_SERVER_PARAMETER);
    agentParameter_ = connection_.readU32();
    return agentParameter_;
}

void Handshake::sendParameter(uint32_t value) { connection_.send(Writer().u32(PROT_SERVER_PARAMETER).u32(value)); }

bool Handshake::readKeyRequest() {
    uint32_t code = connection_.readCode();
    if (code != PROT_GET_PUBLIC_KEY && code != PROT_RECOVERY_MODE) throw UnexpectedCode(PROT_GET_PUBLIC_KEY, code);
    // Either code is accepted; which one arrived decides whether run() skips the server's own
    // challenge later.
    recovery_ = code == PROT_RECOVERY_MODE;
    return recovery_;
}

void Handshake::sendPublicKey(const Bytes& pem) { connection_.send(Writer().u32(PROT_PUBLIC_KEY).str(pem)); }

bool Handshake::readAgentKey() {
    uint32_t code = connection_.readCode();
    // The agent refusing the server's key ends the exchange with false rather than an exception.
    if (code == PROT_REJECTED) return false;
    if (code != PROT_PUBLIC_KEY) throw UnexpectedCode(PROT_PUBLIC_KEY, code);
    agentPublicPem_ = connection_.readString();
    agentKey_ = parsePublicKey(agentPublicPem_);
    return true;
}

const SessionKey& Handshake::readChallenge() {
    connection_.expectCode(PROT_AUTH_CHALLENGE);
    // The agent's blob is unwrapped with the server's private key, and the result is kept for
    // sendResponse() and sessionKey().
    sessionKey_ = SessionKey::unwrap(keys_.key(), connection_.readString());
    return *sessionKey_;
}

void Handshake::sendResponse(const Bytes& blob) { connection_.send(Writer().u32(PROT_AUTH_RESPONSE).str(blob)); }

bool Handshake::readAuthResult() {
    uint32_t code = connection_.readCode();
    if (code != PROT_AUTH_OK && code != PROT_AUTH_FAILED) throw UnexpectedCode(PROT_AUTH_OK, code);
    return code == PROT_AUTH_OK;
}

void Handshake::sendChallenge() {
    // The fresh key is stored before sending, so readChallengeResponse() can compare the agent's
    // answer against it.
    challenge_ = SessionKey::random();
    connection_.send(Writer().u32(PROT_AUTH_CHALLENGE).str(challenge_->wrap(agentKey())));
}

bool Handshake::readChallengeResponse() {
    if (!challenge_) throw Error("no challenge was sent");
    connection_.expectCode(PROT_AUTH_RESPONSE);
    Bytes blob = connection_.readString();
    try {
        // A blob that fails to unwrap counts as a wrong answer, the same as a mismatching key.
        return SessionKey::unwrap(keys_.key(), blob) == *challenge_;
    } catch (const CryptoError&) {
        return false;
    }
}

const PKey& Handshake::agentKey() const {
    // agentKey_ stays empty until readAgentKey() parses the agent's key.
    if (!agentKey_) throw Error("the agent's public key has not been received");
    return agentKey_;
}

const SessionKey& Handshake::sessionKey() const {
    if (!sessionKey_) throw Error("the agent's challenge has not been received");
    return *sessionKey_;
}

}  // namespace peer
