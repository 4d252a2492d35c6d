// A request that also writes plain messages on the connection.
#pragma once

#include "net/encrypted_message.h"
#include "net/request.h"
#include "net/server_socket.h"

class ConnectionRequest : public Request {
 public:
  explicit ConnectionRequest(EncryptedMessage& message) : Request(message), socket(message.getSocket()) {}

 protected:
  // An encrypted reply that holds only `code`.
  void reply(Net::Code code) {
    message.clear();
    message << code;
    message.send();
  }
  // A plain message that holds only `code`, sent at once.
  void sendCode(Net::Code code) { (socket << code).flush(); }

  Net::ServerSocket& socket;
};
