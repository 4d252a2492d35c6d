/*
 * Sends the simple session requests and decodes their replies: server information, echo, key
 * retrieval and the allow list. It also unwraps a backup key file with the agent's private key.
 * Each reply payload starts with its request code, and the decoders check that nothing follows the
 * fields they read.
 */
#include "peer/requests.h"

#include "peer/codes.h"
#include "peer/errors.h"

namespace peer {

namespace {

// The request code must open the reply payload.
Reader expectReply(Session& session, uint32_t code) {
    Reader reply(session.receive());
    uint32_t received = reply.u32();
    if (received != code) throw UnexpectedCode(code, received);
    return reply;
}

}  // namespace

void serverInfo(Session& session, const std::vector<ServerInfoItem>& items) {
    session.send(Writer().u32(PROT_SERVER_INFO));
    // Each item goes as a separate session message between the begin and end codes.
    for (const auto& item : items) session.send(Writer().u32(item.code).str(item.text));
    session.send(Writer().u32(PROT_SERVER_INFO_END));
}

uint32_t echo(Session& session, const Bytes& trailing) {
    session.send(Writer().u32(PROT_ECHO).raw(trailing));
    // The echo reply must hold nothing after its code, whatever trailing bytes were sent.
    expectReply(session, PROT_ECHO_REPLY).expectEnd("the echo reply");
    return PROT_ECHO_REPLY;
}

AgentKeys getKeys(Session& session) {
    session.send(Writer().u32(PROT_KEYS_GET));
    Reader reply = expectReply(session, PROT_KEYS);
    AgentKeys keys;
    keys.privateKeyPem = reply.str();
    keys.backupKeyFile = reply.str();
    reply.expectEnd("the keys");
    return keys;
}

SessionKey unwrapBackupKey(const Bytes& privateKeyPem, const Bytes& backupKeyFile) {
    Reader file(backupKeyFile);
    try {
        // The file is a 32-bit magic value, then a 16-bit length, then the wrapped blob of that
        // length.
        if (file.u32() != 0xE5EEE3E6) throw CryptoError("backup key file has a wrong magic number");
        Bytes blob = file.raw(file.u16());
        return SessionKey::unwrap(parsePrivateKey(privateKeyPem), blob);
    } catch (const ProtocolError&) {
        throw CryptoError("backup key file is truncated");
    }
}

Bytes allowListPayload(const std::vector<AllowEntry>& entries) {
    Writer w;
    w.u32(PROT_AUTH_SERVER_LIST).u32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) w.str(e.address).str(e.publicKeyPem);
    // The entry count comes first and the end code follows the last entry, so an empty list is the
    // count 0 followed directly by the end code.
    return w.u32(PROT_AUTH_SERVER_LIST_END).bytes();
}

void setAllowList(Session& session, const std::vector<AllowEntry>& entries) {
    setAllowListPayload(session, allowListPayload(entries));
}

void setAllowListPayload(Session& session, const Bytes& payload) {
    session.send(payload);
    // Completion comes back as a plain code on the connection, not as an envelope.
    session.connection().expectCode(PROT_AUTH_SERVER_LIST_DONE);
}

}  // namespace peer
