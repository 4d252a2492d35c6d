// The backup server's own RSA key pair.
#pragma once

#include "peer/bytes.h"
#include "peer/crypto.h"

#include <string>

#include <boost/filesystem/path.hpp>

namespace peer {

class ServerKeys {
public:
    static ServerKeys generate();
    // A PEM private key file (PKCS #8 or PKCS #1).
    static ServerKeys load(const boost::filesystem::path& file);
    // Loads the file, or generates a key and saves it there when it is
    // missing. The new key is written whole under a name of its own
    // (FILE.new.PID-RANDOM, locked while it is there) and linked to FILE
    // only if no key is there yet; when one is, that one is loaded instead:
    // every caller gets the key kept. First removes the temporaries of runs
    // that are gone (no such process, and the lock free).
    static ServerKeys loadOrCreate(const boost::filesystem::path& file);
    static ServerKeys fromPem(const Bytes& privatePem);

    // Writes the private key as PKCS #8 PEM, readable by the owner only.
    void save(const boost::filesystem::path& file) const;
    // The public key in the form the agent reads ("BEGIN PUBLIC KEY").
    Bytes publicPem() const { return publicKeyPem(key_); }
    // Puts the public key into `dir`/`name` (an allow directory entry named
    // by the server's address, or any name), creating `dir` when needed.
    void writeAllowFile(const boost::filesystem::path& dir, const std::string& name) const;

    const PKey& key() const { return key_; }

private:
    explicit ServerKeys(PKey key) : key_(std::move(key)) {}

    PKey key_;
};

// The whole of a file, or a CryptoError naming it.
Bytes readWholeFile(const boost::filesystem::path& file);
// Replaces a file's content and syncs it; `mode` gives its permission bits.
void writeWholeFile(const boost::filesystem::path& file, const Bytes& content, unsigned mode = 0644);

}  // namespace peer
