// A directory of allowed backup servers: each file holds one PEM public key
// and, for the address check, is named by the server's numeric address. The
// directory is listed on every check. A file's parsed key, or that it holds
// none, is kept and used again while the file's bytes stay the same; a file whose inode, size and
// times are as they were when it was last read, well after it last changed,
// is not read again.
#pragma once

#include "net/rsa_key.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace Net {

// The most bytes an allow file may hold: the PEM text of the largest RSA
// public key OpenSSL accepts (16384 bits) is about 3 KiB, so this leaves
// ample room for line ends and text around it. A larger file holds no key
// for the agent and is not read.
constexpr std::size_t maxAllowFileSize = 64 * 1024;

// Equal moduli and equal public exponents.
bool rsaPublicKeysEqual(const RsaKeyPtr& a, const RsaKeyPtr& b);

// The key of an allow-directory file, as it is kept between checks.
struct AllowedKey;

class AllowDirectory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `path` as the agent's options give it; `clock` tells when files are read.
  explicit AllowDirectory(std::string path, Clock clock = std::chrono::system_clock::now)
      : path(std::move(path)), clock(std::move(clock)) {}

  // True when a file holds a key equal to `key`.
  bool holdsKey(const RsaKeyPtr& key) const { return !fileHolding(key).empty(); }
  // The name of the first file that holds a key equal to `key`; "" when none does.
  std::string fileHolding(const RsaKeyPtr& key) const;
  // The key of the file named exactly `address`; empty when there is none
  // or it cannot be read.
  RsaKeyPtr keyForAddress(const std::string& address) const;

 private:
  // Offers the key of every readable entry whose name passes `wanted` to
  // `found`, in listing order, until `found` returns true. Entries that cannot
  // be opened or parsed are skipped with a warning that shows their names'
  // control characters escaped; a directory that cannot be listed, a
  // missing one included, raises OwnFileException.
  bool scan(const std::function<bool(const std::string&)>& wanted,
            const std::function<bool(const AllowedKey&)>& found) const;

  std::string path;
  Clock clock;
};

}  // namespace Net
