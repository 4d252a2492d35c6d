// One server connection: its keys and state, typed reads, code checks, and
// plain messages sent through the stream operators.
#pragma once

#include "net/code.h"
#include "net/key_msg.h"
#include "net/message.h"
#include "net/rsa_key.h"
#include "net/socket.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Net {

class ServerSocket {
 public:
  // The longest string a peer may announce.
  static constexpr std::uint32_t maxStringLength = 16u << 20;
  // The longest string read before the server has proved its key.
  static constexpr std::uint32_t unauthenticatedStringLength = 64u << 10;
  static constexpr std::uint32_t initialServerParameter = 2;

  // A new connection state with a fresh 128-bit session key; `socket` is not owned.
  explicit ServerSocket(TcpSocket& socket);

  // A plain message holding the queued log records and `code`; further values
  // append to it, and it is sent when the full expression ends.
  ShortMessage operator<<(Code code);
  // A message of its own holding only the value.
  ShortMessage operator<<(std::uint64_t value);
  ShortMessage operator<<(const std::string& value);
  // Not offered: it would silently widen to the 64-bit form.
  ShortMessage operator<<(std::uint32_t value) = delete;

  // Reads a code; PROT_ERROR raises the remote error instead.
  ServerSocket& operator>>(Code& code);
  ServerSocket& operator>>(std::uint32_t& value);
  ServerSocket& operator>>(std::uint64_t& value);
  // A 32-bit length, then the bytes; a length above the string limit
  // (unauthenticatedStringLength until the server is authenticated, then
  // maxStringLength) is refused before anything is allocated.
  ServerSocket& operator>>(std::string& value);
  // Exactly `count` bytes from the socket into `bytes`, which grows in steps
  // as they arrive rather than being sized by the count up front.
  void receiveBytes(std::string& bytes, std::uint64_t count);

  static void verifyCode(Code expected, Code received);
  void expectCode(Code expected);

  // Handshake and mutual authentication (server_handshake.cpp).
  static constexpr std::uint32_t agentProtocolVersion = 0x00010020;
  // 0: the session is up; 1: close without an error (refused, or the server
  // ended after the key exchange). Protocol failures raise; a failure of the
  // agent's key files raises KeyFileException. `keyAllowed` is called with
  // the allow file of the server's key once it is found allowed,
  // `serverProved` once the server has proved that key, before PROT_AUTH_OK.
  int authenticate(const std::function<void(const std::string& allowFile)>& keyAllowed,
                   const std::function<void()>& serverProved);
  // Reads the server's PEM public key into serverKey.
  void getPublicKey();
  void sendRecoveryMode();
  // The checks of the allow directories; the file that allows the server
  // is then in serverKeyFile.
  bool isServerKeyAllowed();
  bool isKeyInAllowDir(const std::string& directory);
  // With IP authentication: a key file named by the peer's address; its key
  // is then in serverKey.
  bool isServerIpAllowed();
  bool loadKeyForIp(const std::string& directory);

  // Refuses the server: logs `line` at WARN, which the server is shown
  // though it has not proved a key, and sends PROT_REJECTED.
  void reject(const std::string& line);

  TcpSocket& getSocket() const { return *socket; }
  // The server has proved its key: strings up to maxStringLength are read.
  void setServerAuthenticated() { stringLimit = maxStringLength; }

  boost::shared_ptr<KeyMsg> getBackupKey() const { return backupKey; }
  void setBackupKey(boost::shared_ptr<KeyMsg> key) { backupKey = std::move(key); }
  KeyMsg getSessionKey() const { return sessionKey; }
  RsaKeyPtr getServerKey() const { return serverKey; }
  void setServerKey(RsaKeyPtr key) { serverKey = std::move(key); }

  std::uint32_t getServerVersion() const { return serverVersion; }
  void setServerVersion(std::uint32_t version) { serverVersion = version; }
  std::uint32_t getServerParameter() const { return serverParameter; }
  void setServerParameter(std::uint32_t value) { serverParameter = value; }

 private:
  void read(void* buffer, std::size_t count);

  RsaKeyPtr serverKey;
  std::string serverKeyFile;  // the path of the allow file that allows serverKey
  boost::shared_ptr<KeyMsg> backupKey;
  TcpSocket* socket;
  std::uint32_t serverVersion = 0;
  std::uint32_t serverParameter = initialServerParameter;
  std::uint32_t stringLimit = unauthenticatedStringLength;
  KeyMsg sessionKey;
};

}  // namespace Net
