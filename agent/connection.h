// The thread that serves one backup-server connection from accept to close.
#pragma once

#include "agent/pending_authentications.h"
#include "net/socket.h"

#include <memory>

// Checks the server, authenticates it and serves its requests; every error
// is logged and answered with PROT_ERROR, unless its `place` gave way to a
// newcomer. 1 after a refusal, else 0. The connection gives back its `place`
// once the server has proved its key, and at the latest before it closes the
// socket. Until then the thread's lines go through PreAuthenticationLog.
int handleConnection(std::shared_ptr<Net::TcpSocket> socket, std::shared_ptr<PendingAuthentications::Place> place);
