// The agent's key files: its RSA key pair (rsa.key, rsa_public.key) and its
// backup key wrapped for that pair (backup.key), each created when its file is
// missing. Each is read as a regular file, or a link to one, of at most
// FileUtil::maxFileSize bytes; one that is there but cannot be read (a
// dangling link, a pipe, a device, a directory, a larger file) is never
// replaced. A public key file that does not match the private key is written
// again from it. A backup key that the private key does not unwrap changes
// places with one kept aside that it does unwrap (the private key it was kept
// for was put back); else it is moved to a name of its own and made anew, as
// is the backup key of the pair a new pair replaces. A missing backup key is
// one kept aside that the private key unwraps, put back, or else made anew. The files are read on
// every load; what was parsed and checked from them is kept and used again
// while their bytes stay the same.
#pragma once

#include "net/interruptible_mutex.h"
#include "net/key_msg.h"
#include "net/rsa_key.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace Encryption {

constexpr std::uint32_t sessionKeyFileMagic = 0xE5EEE3E6;

// Held while the key files are read or created.
InterruptibleMutex& keyFileMutex();

// Where the key files are, and the size of a new backup key.
struct KeyFilePaths {
  std::string rsaKeyFile;
  std::string rsaPublicKeyFile;
  std::string backupKeyFile;
  std::uint16_t backupKeyBits = 128;
  // The clock that spaces out new pairs after one failed.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Called between making a new pair and writing it.
  std::function<void()> beforePairIsWritten;
  // Called once the private key is read, before a missing backup key is made.
  std::function<void()> beforeBackupKeyIsMade;

  // The paths and size of the agent's options.
  static KeyFilePaths fromOptions();
};

inline bool alwaysWanted() { return true; }

// Loads (creating the missing ones) the three key files named by the options,
// under keyFileMutex(); a file that is there but does not load raises. While
// the mutex is busy, `stillWanted` is asked at least every 20 ms, and once
// more when it is held; when it says no, nothing is loaded and the result is
// false. True when the keys were loaded. The private key may be shared with
// other loads and is only to be read; the backup key is the caller's own.
bool loadAgentKeys(RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey,
                   const std::function<bool()>& stillWanted = alwaysWanted);
bool loadAgentKeys(const KeyFilePaths& files, RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey,
                   const std::function<bool()>& stillWanted = alwaysWanted);

// A new 1024-bit RSA key with the exponent 65537.
RsaKeyPtr newRsaKey();
// Writes the pair of `key`: the private key as PKCS #8 PEM (owner-only), the
// public key as PEM SubjectPublicKeyInfo. False, with nothing written, when
// a private key file is there by then: it is never replaced.
bool newRsaKeyPair(const RsaKeyPtr& key, const std::string& privateKeyPath, const std::string& publicKeyPath);

// Reads a PEM private key (PKCS #8 or PKCS #1) and checks it.
RsaKeyPtr readPrivateKey(const std::string& path);

// Writes a new backup key, wrapped for `privateKey`, to `backupKeyPath`.
// False, with nothing written, when a file is there by then.
bool newSessionKeyFile(std::uint16_t keyBits, const RsaKeyPtr& privateKey, const std::string& backupKeyPath);

// Writes the 2-byte length and the blob of a new key wrapped for `rsa`.
void createSessionKey(std::uint16_t type, std::uint16_t keyBits, std::ostream& out,
                      const RsaKeyPtr& rsa);

boost::shared_ptr<KeyMsg> readSessionKeyFile(const RsaKeyPtr& privateKey, const std::string& path);

}  // namespace Encryption
