/*
 * Sends the contents of the agent's private RSA key file and its backup key file back in one
 * PROT_KEYS reply.
 */
#include "agent/small_requests.h"

#include "net/file_util.h"
#include "net/key_files.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

#include <mutex>

void KeysGetRequest::execute() {
  winutil::Logger::instance()->log(winutil::INFO) << "Sending requested encryption keys to host";
  message.clear();
  std::string privateKey;
  std::string backupKey;
  {
    // No handshake creates the files meanwhile.
    std::lock_guard<InterruptibleMutex> lock(Encryption::keyFileMutex());
    backupKey = FileUtil::readFile(theAgentOptions->getBackupKeyFile());
    privateKey = FileUtil::readFile(theAgentOptions->getRsaKeyFile());
  }
  // The private key goes first and the backup key second, whatever order they were read in.
  message << Net::PROT_KEYS << privateKey << backupKey;
  message.send();
}
