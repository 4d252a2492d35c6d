// The handshake and mutual authentication of Net::ServerSocket.
#include "net/server_socket.h"

#include "net/allow_directory.h"
#include "net/key_exception.h"
#include "net/key_files.h"
#include "net/protocol_exception.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

namespace Net {

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

bool recoveryMode() { return theAgentOptions->recovery; }

// Encryption::loadAgentKeys, whose failures are of the agent's own files.
bool loadKeys(RsaKeyPtr& privateKey, std::string& publicKey, boost::shared_ptr<KeyMsg>& backupKey,
              const std::function<bool()>& stillWanted) {
  // Every std::exception from loading is rethrown as KeyFileException with only its text, which is
  // how authenticate can report key-file failures apart from protocol ones; a false return,
  // meaning the wait ended, passes through unchanged.
  try {
    return Encryption::loadAgentKeys(privateKey, publicKey, backupKey, stillWanted);
  } catch (const std::exception& e) {
    throw KeyFileException(e.what());
  }
}

}  // namespace

// Each step reads the reply its own send asks for: versions, server parameter, key files, an
// optional recovery notice, the server's key, the allow check, our key, our challenge and then,
// outside recovery, the server's challenge.
int ServerSocket::authenticate(const std::function<void(const std::string& allowFile)>& keyAllowed,
                               const std::function<void()>& serverProved) {
  *this << PROT_VERSION << agentProtocolVersion;

  Code code;
  *this >> code >> serverVersion;
  if (code != PROT_VERSION)
    throw ProtocolException("Protocol version mismatch", WINUTIL_LOCATION);
  // Only a server older than the agent is refused; for example 0x0001001F against 0x00010020
  // fails, while an equal or newer version goes on.
  if (serverVersion < agentProtocolVersion)
    throw ProtocolException(
        "Vesk Server protocol version is incompatible. The Vesk Server will need to be "
        "upgraded to the latest version.",
        WINUTIL_LOCATION);

  *this << PROT_SERVER_PARAMETER << std::uint32_t{0};
  // The server echoes the parameter code before its value, which replaces initialServerParameter.
  expectCode(PROT_SERVER_PARAMETER);
  *this >> serverParameter;

  RsaKeyPtr privateKey;
  std::string publicKey;
  // A connection that gave its place away, or a stop, ends the wait for the key files.
  if (!loadKeys(privateKey, publicKey, backupKey, [this] { return !socket->abandoned() && serviceRunning; })) {
    // A stop raises the shutdown exception here; otherwise the connection was abandoned.
    checkShutdown();
    throw AbandonedException();
  }

  // Read once, so the recovery notice, the allow check and the early return after PROT_AUTH_OK all
  // follow the same mode.
  const bool recovery = recoveryMode();
  // With IP authentication the key stored for the address must be the one sent.
  const RsaKeyPtr addressKey = serverKey;
  if (recovery) sendRecoveryMode();
  // getPublicKey overwrites serverKey with the key the peer sends, which is why the key already
  // held for the address is copied first.
  getPublicKey();

  socket->checkWanted();
  // Outside recovery with IP authentication, the sent key must equal the stored one, and
  // serverKeyFile stays as loadKeyForIp set it; otherwise the allow directories are searched,
  // which sets serverKeyFile on a match.
  const bool allowed = theAgentOptions->ipAuthentication && !recovery
                           ? rsaPublicKeysEqual(addressKey, serverKey)
                           : isServerKeyAllowed();
  if (!allowed) {
    reject("Rejecting backup server (" + socket->getPeerAddress() + ") since its public key is not in our allow list");
    // 1 tells the caller to close without an error, after the PROT_REJECTED that reject sent.
    return 1;
  }
  keyAllowed(serverKeyFile);

  *this << PROT_PUBLIC_KEY << publicKey;
  *this >> code;
  // The server ends here after the key exchange, so this also returns 1, the quiet close.
  if (code == PROT_HOST_INIT_COMPLETE) {
    log(winutil::INFO) << "Host initialization complete";
    return 1;
  }
  if (code != PROT_AUTH_PROCEED) throw ProtocolException("Protocol error", WINUTIL_LOCATION);

  // The agent's proof: the server returns the session key wrapped for us.
  socket->checkWanted();
  *this << PROT_AUTH_CHALLENGE << sessionKey.encrypt(serverKey);
  // The blob is still read under the 64 KiB unauthenticated string limit.
  std::string blob;
  *this >> code >> blob;
  if (code != PROT_AUTH_RESPONSE)
    throw ProtocolException("Protocol error instead of auth response", WINUTIL_LOCATION);
  socket->checkWanted();
  // Every blob but the right one fails here alike, with the same answer.
  if (KeyMsg::unwrapAs(sessionKey, privateKey, blob) != sessionKey) {
    *this << PROT_AUTH_FAILED;
    throw ProtocolException("Server authentication failed", WINUTIL_LOCATION);
  }
  // Only now, after the server has unwrapped our session key, do string reads allow up to
  // maxStringLength.
  setServerAuthenticated();
  serverProved();
  *this << PROT_AUTH_OK;
  // In recovery the server is not challenged in turn; 0 means the session is up.
  if (recovery) return 0;

  // The server's proof: we return its key wrapped for it.
  *this >> code;
  if (code != PROT_AUTH_CHALLENGE)
    throw ProtocolException("Protocol error instead of auth challenge", WINUTIL_LOCATION);
  *this >> blob;
  *this << PROT_AUTH_RESPONSE << KeyMsg(privateKey, blob).encrypt(serverKey);
  *this >> code;
  if (code != PROT_AUTH_OK)
    throw ProtocolException("Authentication was rejected by remote server", WINUTIL_LOCATION);
  return 0;
}

void ServerSocket::sendRecoveryMode() { *this << PROT_RECOVERY_MODE; }

void ServerSocket::getPublicKey() {
  // In recovery the server sends its key unasked, so no request is written.
  if (recoveryMode())
    log(winutil::INFO) << "In recovery mode: retrieving public key from server";
  else
    *this << PROT_GET_PUBLIC_KEY;

  // The code is read as a plain integer, not a Code, so PROT_ERROR reaches the recovery-specific
  // text below instead of the generic remote-error exception.
  std::uint32_t code;
  *this >> code;
  if (code == PROT_ERROR)
    throw ProtocolException(
        "host is not sending further requests because we are in recovery mode", WINUTIL_LOCATION);
  if (code != PROT_PUBLIC_KEY)
    throw ProtocolException("unexpected response while reading public key from host",
                                  WINUTIL_LOCATION);
  std::string pem;
  *this >> pem;
  socket->checkWanted();
  const Bio stream = memoryStream(pem);
  if (!stream) throw winutil::AgentException("Failed to create new SSL BIO", WINUTIL_LOCATION);
  // An empty result, meaning no RSA public key in either PEM form, is reported as a protocol
  // failure.
  serverKey = readPublicKey(stream.get());
  if (!serverKey) throw ProtocolException("error reading server public key", WINUTIL_LOCATION);
}

bool ServerSocket::isServerKeyAllowed() {
  // The server allow directory is searched before the backup one; the first match sets
  // serverKeyFile.
  return isKeyInAllowDir(theAgentOptions->getServerAllowDir()) ||
         isKeyInAllowDir(theAgentOptions->getBackupAllowDir());
}

bool ServerSocket::isKeyInAllowDir(const std::string& directory) {
  const std::string name = AllowDirectory(directory).fileHolding(serverKey);
  if (name.empty()) return false;
  serverKeyFile = winutil::joinPath(directory, name);
  return true;
}

bool ServerSocket::isServerIpAllowed() {
  return loadKeyForIp(theAgentOptions->getServerAllowDir()) ||
         loadKeyForIp(theAgentOptions->getBackupAllowDir());
}

bool ServerSocket::loadKeyForIp(const std::string& directory) {
  const std::string address = socket->getPeerAddress();
  RsaKeyPtr key = AllowDirectory(directory).keyForAddress(address);
  if (!key) return false;
  // serverKey is replaced only when a key was found; the file path is the directory joined with
  // the address text.
  serverKey = std::move(key);
  serverKeyFile = winutil::joinPath(directory, address);
  return true;
}

}  // namespace Net
