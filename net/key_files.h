// The agent's key files: its RSA key pair (rsa.key, rsa_public.key) and its
// backup key wrapped for that pair (backup.key), each created when its file is
// missing. A key file that is there but cannot be read or used is never
// replaced; only a public key file that does not match the private key is
// written again from it.
#pragma once

#include "net/key_msg.h"
#include "net/rsa_key.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace Encryption {

constexpr std::uint32_t sessionKeyFileMagic = 0xE5EEE3E6;

// Held while the key files are read or created.
boost::mutex& keyFileMutex();

// Where the key files are, and the size of a new backup key.
struct KeyFilePaths {
  std::string rsaKeyFile;
  std::string rsaPublicKeyFile;
  std::string backupKeyFile;
  std::uint16_t backupKeyBits = 128;

  // The paths and size of the agent's options.
  static KeyFilePaths fromOptions();
};

// Loads (creating the missing ones) the three key files named by the options,
// under keyFileMutex(); a file that is there but does not load raises.
void loadAgentKeys(RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey);
void loadAgentKeys(const KeyFilePaths& files, RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey);

// A new 1024-bit RSA key: the private key as PKCS #8 PEM (owner-only), the
// public key as PEM SubjectPublicKeyInfo.
void newRsaKeyPair(const std::string& privateKeyPath, const std::string& publicKeyPath);

// Reads a PEM private key (PKCS #8 or PKCS #1) and checks it.
RsaKeyPtr readPrivateKey(const std::string& path);

// Writes a new backup key, wrapped for the key in `privateKeyPath`, to `backupKeyPath`.
void newSessionKeyFile(std::uint16_t keyBits, const std::string& privateKeyPath,
                       const std::string& backupKeyPath);

// Writes the 2-byte length and the blob of a new key wrapped for `rsa`.
void createSessionKey(std::uint16_t type, std::uint16_t keyBits, std::ostream& out,
                      const RsaKeyPtr& rsa);

boost::shared_ptr<KeyMsg> readSessionKeyFile(const RsaKeyPtr& privateKey, const std::string& path);

}  // namespace Encryption
