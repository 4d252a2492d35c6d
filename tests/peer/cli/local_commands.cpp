// Commands around the connection itself: the server's public key, the
// local status port and a bare handshake.
#include "peer/cli/command.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/server_keys.h"
#include "peer/status_client.h"

#include <iostream>

namespace kpeer {

namespace {

int runPubkey(const Invocation& in) {
    std::cout << serverKeysOf(in.global).publicPem();
    return 0;
}

int runStatus(const Invocation& in) {
    // A negative port in the global options means none was given, so the agent's fixed status port
    // is used; any other value is cast to 16 bits.
    const uint16_t port = in.global.port < 0 ? peer::kStatusPort : static_cast<uint16_t>(in.global.port);
    peer::StatusClient client(port, in.global.host, std::chrono::seconds(in.global.timeoutSeconds));
    uint32_t flag = 0;
    try {
        flag = client.readFlag();
    } catch (const peer::UnexpectedCode& e) {
        // A PROT_VERSION code means the port answered like the agent's request port, so that case
        // gets a message pointing to the status port; any other unexpected code propagates
        // unchanged.
        if (e.received() != peer::PROT_VERSION) throw;
        throw AgentFailure("port " + std::to_string(port) + " is not the agent's status port: the agent takes requests "
                           "there; its status port is " + std::to_string(peer::kStatusPort) + ", on 127.0.0.1");
    }
    std::cout << "status " << flag << "\n";
    return 0;
}

int runHandshake(const Invocation& in) {
    AgentSession agent(in.global);
    // Both values come from the handshake the session already performed; finish then ends the
    // session explicitly before success is returned.
    std::cout << "agent-version 0x" << peer::hex32(agent.client().handshake().agentVersion()) << "\n"
              << "recovery " << (agent.client().handshake().recovery() ? "yes" : "no") << "\n";
    agent.finish();
    return 0;
}

}  // namespace

// Each handler takes only the parsed invocation and returns exit status 0; failures leave by
// exceptions.
std::vector<Command> localCommands() {
    return {
        {"pubkey", "", "print the server's public key (the form an allow file holds)",
         "The key file is created when missing.\n", {}, 0, 0, runPubkey},
        {"status", "", "read one message of the agent's local status port (1 while a backup runs)", "", {}, 0, 0,
         runStatus},
        {"handshake", "", "authenticate, print the agent's version, then finish", "", {}, 0, 0, runHandshake},
    };
}

}  // namespace kpeer
