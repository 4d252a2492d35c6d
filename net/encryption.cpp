/*
 * Wraps a payload as one Blowfish-CBC ciphertext of a 4-byte big-endian length, the payload and
 * its 20-byte SHA-1, and unwraps and checks it again. Both directions reset the caller's context
 * and key it through setUp from the session key and its 8-byte IV, so each message is enciphered
 * independently of the ones before. Decryption first lets the cipher's final step check the
 * padding. It then checks that the embedded length accounts for every byte, and then the digest,
 * raising AgentException at the first failure.
 */
#include "net/encryption.h"

#include "net/byte_order.h"
#include "winutil/crypto_providers.h"
#include "winutil/exceptions.h"

#include <climits>
#include <utility>
#include <cstdint>
#include <vector>

namespace Encryption {

namespace {

constexpr std::size_t lengthField = 4;
constexpr std::size_t sha1Length = 20;
// Blowfish's block size: the IV must be exactly this long, and one block is the most the padding
// adds.
constexpr std::size_t ivLength = 8;

auto bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// SHA-1 of `data`; false when it cannot be computed.
bool sha1(const char* data, std::size_t size, std::string& digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any digest length other than 20 counts as failure, so callers may always compare sha1Length
  // bytes.
  if (EVP_Digest(data, size, out, &length, EVP_sha1(), nullptr) != 1 || length != sha1Length)
    return false;
  digest.assign(reinterpret_cast<const char*>(out), length);
  return true;
}

// Selects Blowfish-CBC, sets the key length to the key's byte count, then
// installs the key and the IV.
bool setUp(EVP_CIPHER_CTX* context, const KeyMsg& sessionKey, int encrypt) {
  const std::string key = sessionKey.getKey();
  const std::string iv = sessionKey.getIV();
  // The key length must fit the int that EVP_CIPHER_CTX_set_key_length takes.
  if (iv.size() != ivLength || key.empty() || key.size() > INT_MAX) return false;
  // The first init selects the cipher with no key, so that the variable key length can be set
  // before the key itself is installed; keying in one step would use the cipher's default length.
  return EVP_CIPHER_CTX_reset(context) == 1 &&
         EVP_CipherInit_ex2(context, winutil::blowfishCbc(), nullptr, nullptr, encrypt, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size())) == 1 &&
         EVP_CipherInit_ex2(context, nullptr, bytes(key), bytes(iv), encrypt, nullptr) == 1;
}

[[noreturn]] void raise(const std::string& text, const char* function, int line) {
  throw winutil::AgentException(text, function, line);
}

}  // namespace

CipherContext newCipherContext() { return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

std::string encryptMessage(const KeyMsg& sessionKey, EVP_CIPHER_CTX* context,
                           const std::string& payload) {
  const char* cipherError = "error encrypting protocol message: cipher error";
  // Keeps the payload and every part length within int, the length type of the EVP update calls.
  if (payload.size() > INT_MAX - ivLength - sha1Length) raise(cipherError, WINUTIL_LOCATION);
  if (context == nullptr || !setUp(context, sessionKey, 1)) raise(cipherError, WINUTIL_LOCATION);

  std::string digest;
  if (!sha1(payload.data(), payload.size(), digest))
    raise("error computing SHA1 of buffer", WINUTIL_LOCATION);
  std::string length;
  Net::appendBigEndian(length, payload.size(), lengthField);

  // Reused for each part: an update emits at most its input plus 7 held-back bytes, so this size
  // covers the payload, the digest and the final padded block.
  std::vector<unsigned char> work(ivLength + payload.size() + sha1Length);
  std::string result;
  // The three parts form one cipher stream and share blocks; a 3-byte payload makes 4+3+20 = 27
  // plaintext bytes, which pad to 32 of ciphertext.
  for (const std::string* part : {&std::as_const(length), &payload, &std::as_const(digest)}) {
    int produced = 0;
    if (EVP_EncryptUpdate(context, work.data(), &produced, bytes(*part),
                          static_cast<int>(part->size())) != 1)
      raise(cipherError, WINUTIL_LOCATION);
    result.append(reinterpret_cast<const char*>(work.data()), static_cast<std::size_t>(produced));
  }
  int produced = 0;
  if (EVP_EncryptFinal_ex(context, work.data(), &produced) != 1)
    raise("error encrypting protocol message: cipher final error", WINUTIL_LOCATION);
  result.append(reinterpret_cast<const char*>(work.data()), static_cast<std::size_t>(produced));
  return result;
}

std::string decryptMessage(const KeyMsg& sessionKey, EVP_CIPHER_CTX* context,
                           const std::string& ciphertext) {
  const char* cipherError = "cipher error while decrypting protocol message";
  if (ciphertext.size() > INT_MAX - ivLength) raise(cipherError, WINUTIL_LOCATION);
  if (context == nullptr || !setUp(context, sessionKey, 0)) raise(cipherError, WINUTIL_LOCATION);

  // EVP_DecryptUpdate may write up to its input plus one block, and this size allows for that.
  std::vector<unsigned char> out(ciphertext.size() + ivLength);
  int produced = 0;
  if (EVP_DecryptUpdate(context, out.data(), &produced, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1)
    raise(cipherError, WINUTIL_LOCATION);
  if (produced < 0) raise(std::string(cipherError) + " (length < 0)", WINUTIL_LOCATION);
  if (static_cast<std::size_t>(produced) > out.size())
    raise("decrypting message overflowed buffer", WINUTIL_LOCATION);
  int last = 0;
  // Appends after the bytes already produced. A bad pad, as from a wrong key or a length that is
  // not a multiple of 8, fails here.
  if (EVP_DecryptFinal_ex(context, out.data() + produced, &last) != 1)
    raise("final cipher error while decrypting protocol message", WINUTIL_LOCATION);
  const std::size_t total = static_cast<std::size_t>(produced) + static_cast<std::size_t>(last);
  if (last < 0 || total > out.size())
    raise("decrypting message overflowed buffer during final", WINUTIL_LOCATION);

  // Even an empty payload leaves 24 bytes: the length field and the digest.
  if (total < lengthField + sha1Length)
    raise("received invalid encrypted message from host: message too short", WINUTIL_LOCATION);
  const std::uint64_t length = Net::readBigEndian(out.data(), lengthField);
  // Every decrypted byte must be accounted for, so a 3-byte payload needs a total of 27. The
  // length comes from 4 bytes, so the 64-bit sum cannot overflow.
  if (length + lengthField + sha1Length != total)
    raise("received invalid encrypted message from host: embedded message length (" +
              std::to_string(length) + ") not valid",
          WINUTIL_LOCATION);

  const char* payload = reinterpret_cast<const char*>(out.data()) + lengthField;
  std::string digest;
  if (!sha1(payload, length, digest))
    raise("error computing SHA1 of message from host", WINUTIL_LOCATION);
  // Compares the recomputed digest with the 20 bytes that follow the payload.
  if (digest.compare(0, sha1Length, payload + length, sha1Length) != 0)
    raise("encrypted message from host invalid, failed sha1 checksum", WINUTIL_LOCATION);
  return std::string(payload, length);
}

}  // namespace Encryption
