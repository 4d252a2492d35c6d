// Base of every request class. The dispatch table that picks a class for a
// request code (handleRequests) is defined by the agent, which knows every
// request class; the request classes themselves live beside their work
// (agent/ for the small requests, engine/ for backup, restore and partitions).
#pragma once

class EncryptedMessage;

namespace Net {
class ServerSocket;
}

class Request {
 public:
  explicit Request(EncryptedMessage& message) : message(message) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  virtual ~Request() = default;

  virtual void execute() {}

  // Serves the connection's requests until the server sends its finished
  // code; raises on every error.
  static void handleRequests(Net::ServerSocket& socket);

 protected:
  // The decrypted request; replies are composed in the same object.
  EncryptedMessage& message;
};
