// The server's side of the handshake and mutual authentication. Each step
// can be called on its own, so a test can break the exchange at any point;
// run() plays the whole exchange.
#pragma once

#include "peer/codes.h"
#include "peer/connection.h"
#include "peer/server_keys.h"
#include "peer/session_key.h"

#include <optional>

namespace peer {

enum class HandshakeOutcome {
    SessionUp,         // both proofs passed: requests may follow
    Rejected,          // the agent sent PROT_REJECTED
    HostInitComplete,  // the server ended after the key exchange
    AuthFailed,        // the agent sent PROT_AUTH_FAILED for our response
};

std::string outcomeName(HandshakeOutcome outcome);

struct HandshakeOptions {
    uint32_t version = kProtocolVersion;  // announced in PROT_VERSION
    uint32_t parameter = 0;               // sent with PROT_SERVER_PARAMETER
    bool hostInitOnly = false;            // answer PROT_HOST_INIT_COMPLETE after the keys
};

class Handshake {
public:
    Handshake(Connection& connection, const ServerKeys& keys) : connection_(connection), keys_(keys) {}

    HandshakeOutcome run(const HandshakeOptions& options = {});
    // The steps up to and including the agent's public key: false when the
    // agent refused the server, before the exchange or after the key.
    bool exchangeKeys(const HandshakeOptions& options = {});

    // The steps, in order. A read that meets another code than the step's
    // raises UnexpectedCode.
    uint32_t readVersion();  // the agent's announced version
    void sendVersion(uint32_t version = kProtocolVersion);
    uint32_t readParameter();
    void sendParameter(uint32_t value = 0);
    // true when the agent announced recovery mode instead of asking.
    bool readKeyRequest();
    void sendPublicKey() { sendPublicKey(keys_.publicPem()); }
    void sendPublicKey(const Bytes& pem);
    // false when the agent refused the server's key with PROT_REJECTED.
    bool readAgentKey();
    void sendHostInitComplete() { connection_.sendCode(PROT_HOST_INIT_COMPLETE); }
    void sendProceed() { connection_.sendCode(PROT_AUTH_PROCEED); }
    // Reads the agent's challenge and unwraps the session key it carries.
    const SessionKey& readChallenge();
    // Returns the session key wrapped for the agent's key; or any blob.
    void sendResponse() { sendResponse(sessionKey().wrap(agentKey())); }
    void sendResponse(const Bytes& blob);
    // true for PROT_AUTH_OK, false for PROT_AUTH_FAILED.
    bool readAuthResult();
    // Challenges the agent with a fresh key wrapped for its public key.
    void sendChallenge();
    // true when the agent returned the challenge key, wrapped for our key.
    bool readChallengeResponse();
    void sendAuthOk() { connection_.sendCode(PROT_AUTH_OK); }

    uint32_t agentVersion() const { return agentVersion_; }
    uint32_t agentParameter() const { return agentParameter_; }
    bool recovery() const { return recovery_; }
    const Bytes& agentPublicPem() const { return agentPublicPem_; }
    const PKey& agentKey() const;
    const SessionKey& sessionKey() const;

private:
    Connection& connection_;
    const ServerKeys& keys_;
    uint32_t agentVersion_ = 0;
    uint32_t agentParameter_ = 0;
    bool recovery_ = false;
    Bytes agentPublicPem_;
    PKey agentKey_;
    std::optional<SessionKey> sessionKey_;
    std::optional<SessionKey> challenge_;
};

}  // namespace peer
