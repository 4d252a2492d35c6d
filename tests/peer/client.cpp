#include "peer/client.h"

#include "peer/errors.h"

namespace peer {

HandshakeOutcome Client::authenticate(const HandshakeOptions& options) {
    HandshakeOutcome outcome = handshake_.run(options);
    if (outcome == HandshakeOutcome::SessionUp)
        session_ = std::make_unique<Session>(connection_, handshake_.sessionKey());
    return outcome;
}

Session& Client::session() {
    if (!session_) throw Error("no session: the handshake has not succeeded");
    return *session_;
}

}  // namespace peer
