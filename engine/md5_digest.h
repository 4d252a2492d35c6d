// An MD5 digest computed piece by piece.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>

class Md5Digest {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void add(const void* data, std::size_t count);
  // After final the context is not restarted, so one object serves one digest.
  Bytes final();

  static Bytes of(const void* data, std::size_t count);

 private:
  // Created in the constructor and freed in the destructor; copying is deleted so it is freed
  // once.
  EVP_MD_CTX* context;
};
