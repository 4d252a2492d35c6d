// The local status port: to every client on 127.0.0.1:1159 the agent sends
// PROT_STATUS and a 32-bit flag, 1 while a backup runs, at once, on every
// change and at least once a second. It never reads from a client.
#pragma once

#include "net/backup_activity.h"
#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <memory>

constexpr std::uint16_t statusPort = 1159;
// How long one status send may wait for a client that does not read.
constexpr std::chrono::milliseconds statusSendLimit{5000};

// Thread body: listens on 127.0.0.1:statusPort until the running flag is
// cleared; errors are logged and end the thread.
void statusListenerThread();

// Accepts clients, one thread each, until the running flag is cleared or an
// accept fails (logged); then closes the listener and joins the client threads.
void serveStatusClients(Net::TcpListener& listener);

// Thread body of one client: ends when the running flag is cleared or a
// send fails (a send that cannot finish within `sendLimit` fails). Between
// messages it waits for a change of the backup count, at most `changeWait`.
void statusSession(std::shared_ptr<Net::TcpSocket> socket,
                   std::chrono::milliseconds sendLimit = statusSendLimit,
                   std::chrono::milliseconds changeWait = BackupActivity::changeWait);
