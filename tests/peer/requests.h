// The small requests, one function each, returning the decoded reply.
// A reply that breaks the protocol raises; PROT_ERROR from the agent
// arrives as UnexpectedCode with received() == PROT_ERROR.
#pragma once

#include "peer/session.h"

#include <string>
#include <vector>

namespace peer {

struct ServerInfoItem {
    uint32_t code;  // PROT_SERVER_INFO_STRING1, ..._STRING2, or anything else
    Bytes text;
};

// The request envelope, one envelope per item and PROT_SERVER_INFO_END.
// The agent answers nothing.
void serverInfo(Session& session, const std::vector<ServerInfoItem>& items);

// PROT_ECHO (with `trailing` bytes after the code, which the agent
// ignores); returns the reply code after checking the payload holds
// nothing else.
uint32_t echo(Session& session, const Bytes& trailing = {});

struct AgentKeys {
    Bytes privateKeyPem;  // the agent's rsa.key as it stands
    Bytes backupKeyFile;  // the agent's backup.key as it stands; empty when missing
};
AgentKeys getKeys(Session& session);

// The backup key inside a backup.key file: magic 0xE5EEE3E6, 16-bit length,
// the key wrapped for the agent's RSA key.
SessionKey unwrapBackupKey(const Bytes& privateKeyPem, const Bytes& backupKeyFile);

struct AllowEntry {
    std::string address;
    Bytes publicKeyPem;
};
// N, the entries and PROT_AUTH_SERVER_LIST_END, after the request code.
Bytes allowListPayload(const std::vector<AllowEntry>& entries);
// Sends the list and waits for PROT_AUTH_SERVER_LIST_DONE.
void setAllowList(Session& session, const std::vector<AllowEntry>& entries);
// The same with any payload (a bad count, extra bytes, a wrong end code).
void setAllowListPayload(Session& session, const Bytes& payload);

}  // namespace peer
