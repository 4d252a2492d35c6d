// The small requests: server information, echo, key hand-over and the
// server allow list.
#pragma once

#include "net/encrypted_message.h"
#include "net/request.h"
#include "net/server_socket.h"

#include <string>

// Reads the server's information envelopes up to PROT_SERVER_INFO_END; no reply.
class ServerInfoRequest : public Request {
 public:
  explicit ServerInfoRequest(EncryptedMessage& message) : Request(message) {}
  void execute() override;
};

// Replies PROT_ECHO_REPLY.
class EchoRequest : public Request {
 public:
  explicit EchoRequest(EncryptedMessage& message) : Request(message) {}
  void execute() override;
};

// Replies PROT_KEYS with the private key file and the backup key file.
class KeysGetRequest : public Request {
 public:
  explicit KeysGetRequest(EncryptedMessage& message) : Request(message) {}
  void execute() override;
};

struct ServerAllowEntry {
  std::string address;
  std::string publicKey;
};

// Replaces the backup allow directory with one key file per listed address.
class AuthServerListRequest : public Request {
 public:
  explicit AuthServerListRequest(EncryptedMessage& message)
      : Request(message), socket(message.getSocket()) {}
  void execute() override;

 private:
  Net::ServerSocket& socket;
};
