// The server listener's loop: it accepts connections until the stop and
// hands each one, with its place among those whose server has not
// authenticated yet, to a connection thread.
#pragma once

#include "agent/pending_authentications.h"
#include "net/socket.h"

#include <memory>

// Where accepted connections are served.
class ConnectionThreads {
 public:
  virtual ~ConnectionThreads() = default;
  // Joins the connection threads that have finished.
  virtual void reap() = 0;
  // Serves `socket` on a new thread; raises std::system_error when none can
  // be created.
  virtual void start(std::shared_ptr<Net::TcpSocket> socket,
                     std::unique_ptr<PendingAuthentications::Place> place) = 0;
};

// Each turn takes every connection waiting (up to a batch), then joins the
// connection threads that have finished, so an idle agent holds none. Every connection has its place at once, another one giving way
// when all are taken; those that gave way are logged at most once a second.
// Shortages of descriptors, memory or threads pause the loop; each is logged
// once until it has ended.
void acceptConnections(Net::TcpListener& listener, ConnectionThreads& threads);
