/*
 * Wraps a symmetric key and its IV for an RSA key with PKCS #1 v1.5 padding, and unwraps them
 * again. encrypt lays out the type, the length-prefixed key and the length-prefixed IV, appends
 * their SHA-1, and encrypts that with the public half. The blob constructor decrypts, parses with
 * BlobReader and throws on short data, trailing bytes or a digest mismatch. unwrapAs instead
 * checks a layout fixed by a known key's lengths, using masks, and yields either the parsed key or
 * a random one with no branch on which.
 */
#include "net/key_msg.h"

#include "net/byte_order.h"
#include "net/key_exception.h"
#include "net/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <vector>


namespace {

// SHA-1 digests are 20 bytes; the blob ends with one.
constexpr std::size_t sha1Length = 20;

// A context for PKCS #1 v1.5 decryption with `privateKey`; empty when it
// cannot be set up. Where the library rejects bad padding implicitly (with
// bytes derived from the key and the blob) that stays as it is.
PkeyContext decryptionContext(const RsaKeyPtr& privateKey) {
  PkeyContext ctx = contextFor(privateKey);
  if (ctx && (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1))
    ctx.reset();
  return ctx;
}

// 1 when a == b, else 0, without a branch.
std::size_t equalMask(std::size_t a, std::size_t b) {
  // x is 0 only when a == b; then x - 1 wraps to all ones, so ~x & (x - 1) has its top bit set,
  // while for any nonzero x one of the two has it clear. Example: a = b = 5 gives 1, a = 5, b = 4
  // gives x = 1, ~1 & 0 = 0.
  const std::size_t x = a ^ b;
  return (~x & (x - 1)) >> (sizeof x * 8 - 1);
}

// As many bytes as `other` holds, from `chosen` where `mask` is 0xFF and
// from `other` where it is 0, without a branch.
std::string select(unsigned char mask, const unsigned char* chosen, const std::string& other) {
  // `chosen` must hold at least other.size() bytes.
  std::string out(other.size(), '\0');
  for (std::size_t i = 0; i < other.size(); ++i)
    out[i] = static_cast<char>((chosen[i] & mask) | (static_cast<unsigned char>(other[i]) & ~mask));
  return out;
}

// SHA-1 of `data`; false when it cannot be computed.
bool sha1(const std::string& data, std::string& digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha1(), nullptr) != 1 ||
      length != sha1Length)
    return false;
  digest.assign(reinterpret_cast<const char*>(out), length);
  return true;
}

// Reads the fields of a decrypted blob in order.
class BlobReader {
 public:
  // Keeps a reference, so `data` must outlive the reader.
  explicit BlobReader(const std::string& data) : data_(data) {}

  std::uint16_t u16() { return static_cast<std::uint16_t>(Net::readBigEndian(take(2), 2)); }
  std::string bytes(std::size_t n) { return std::string(take(n), n); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  const char* take(std::size_t n) {
    // Throws before advancing, so a short field never reads past the end.
    if (remaining() < n)
      throw winutil::AgentException("ran out of data in key buffer while parsing",
                                    WINUTIL_LOCATION);
    const char* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

  const std::string& data_;
  std::size_t pos_ = 0;
};

}  // namespace

// The type argument is ignored and the type is always 1. Bits must be a multiple of 8 within
// minBits..maxBits, so 128 gives a 16-byte key.
KeyMsg::KeyMsg(std::uint16_t /*type*/, std::uint16_t bits) : type(1) {
  if (bits % 8 != 0)
    throw KeyException("key length " + std::to_string(bits) +
                       " invalid: must be multiple of bytes");
  if (bits < minBits || bits > maxBits)
    throw KeyException("key size " + std::to_string(bits) + " invalid, valid sizes " +
                       std::to_string(minBits) + "-" + std::to_string(maxBits));
  key = Net::secureRandomBytes(bits / 8);
  iv = Net::secureRandomBytes(ivLength);
}

KeyMsg::KeyMsg(std::uint16_t type, std::string key, std::string iv)
    : type(type), iv(std::move(iv)), key(std::move(key)) {}

KeyMsg::KeyMsg(const RsaKeyPtr& privateKey, const std::string& blob) : type(0) {
  PkeyContext ctx = decryptionContext(privateKey);
  // Sized to the modulus in bytes, the largest a decryption can yield; with no key it is 0 and ctx
  // is empty, so the call below throws.
  std::string plain(privateKey ? static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get())) : 0,
                    '\0');
  std::size_t plainLength = plain.size();
  if (!ctx ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &plainLength,
                       reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) != 1)
    throw winutil::AgentException("RSA decrypt failed", WINUTIL_LOCATION);
  plain.resize(plainLength);

  // Layout: 2-byte type, 2-byte key length and key, 2-byte IV length and IV, then the 20-byte
  // digest.
  BlobReader reader(plain);
  const std::uint16_t parsedType = reader.u16();
  std::string parsedKey = reader.bytes(reader.u16());
  std::string parsedIv = reader.bytes(reader.u16());
  const std::string digest = reader.bytes(sha1Length);
  // Trailing bytes are rejected, so the digest is always the last 20 bytes.
  if (reader.remaining() != 0)
    throw winutil::AgentException(
        std::to_string(reader.remaining()) + " bytes of unexpected data found in session key buffer",
        WINUTIL_LOCATION);
  std::string computed;
  // The reader has consumed at least 26 bytes here, so the subtraction cannot wrap.
  if (!sha1(plain.substr(0, plain.size() - sha1Length), computed))
    throw winutil::AgentException("error computing SHA1 of buffer", WINUTIL_LOCATION);
  if (computed != digest)
    throw winutil::AgentException("session key invalid, failed sha1 checksum", WINUTIL_LOCATION);

  // Fields are set only after every check has passed.
  type = parsedType;
  key = std::move(parsedKey);
  iv = std::move(parsedIv);
}

KeyMsg KeyMsg::unwrapAs(const KeyMsg& form, const RsaKeyPtr& privateKey, const std::string& blob) {
  const std::size_t keyLength = form.key.size();
  const std::size_t ivLength = form.iv.size();
  // Three 2-byte fields precede the digest: a 16-byte key and an 8-byte IV give 30, and a valid
  // plaintext of exactly 50 bytes.
  const std::size_t digestAt = 6 + keyLength + ivLength;
  // Made before decrypting, so the random bytes are drawn on every path.
  const KeyMsg fallback(form.type, Net::secureRandomBytes(keyLength), Net::secureRandomBytes(ivLength));

  // Whatever the blob, the same fixed span of a modulus-sized buffer is read.
  PkeyContext ctx = decryptionContext(privateKey);
  const std::size_t modulus = privateKey ? static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get())) : 0;
  // Depends only on the key size and `form`, never on the blob; it keeps every fixed read below
  // inside the buffer.
  if (!ctx || modulus < digestAt + sha1Length)
    throw winutil::AgentException("RSA decrypt failed", WINUTIL_LOCATION);
  // Zeroed, so the same span is read even when decryption fails.
  std::vector<unsigned char> plain(modulus, 0);
  std::size_t plainLength = plain.size();
  const int decrypted = EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLength,
                                         reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // Leaves no error on the queue that would differ between failures.
  ERR_clear_error();
  const auto u16At = [&plain](std::size_t at) { return std::size_t{plain[at]} << 8 | plain[at + 1]; };
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // Always hashes the first digestAt bytes, whatever length was decrypted.
  if (EVP_Digest(plain.data(), digestAt, digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
      digestLength != sha1Length)
    throw winutil::AgentException("error computing SHA1 of buffer", WINUTIL_LOCATION);

  // good is 1 only when decryption succeeded, the length is exact, both length fields match `form`
  // and the digest matches; CRYPTO_memcmp takes the same time wherever the bytes differ.
  const std::size_t good = equalMask(static_cast<std::size_t>(decrypted), 1) &
                           equalMask(plainLength, digestAt + sha1Length) & equalMask(u16At(2), keyLength) &
                           equalMask(u16At(4 + keyLength), ivLength) &
                           equalMask(static_cast<std::size_t>(CRYPTO_memcmp(digest, &plain[digestAt], sha1Length)), 0);
  // 0u - 1 is all ones, truncated to 0xFF; 0u - 0 is 0.
  const auto mask = static_cast<unsigned char>(0u - good);
  const auto parsedType = static_cast<std::uint16_t>(u16At(0));
  const auto wideMask = static_cast<std::uint16_t>(0u - good);
  // Each field comes from the plaintext when good, else from the fallback, whose type is form's.
  return KeyMsg(static_cast<std::uint16_t>((parsedType & wideMask) | (fallback.type & ~wideMask)),
                select(mask, &plain[4], fallback.key), select(mask, &plain[6 + keyLength], fallback.iv));
}

std::string KeyMsg::fields() const {
  std::string out;
  Net::appendBigEndian(out, type, 2);
  // Lengths are written as 2 bytes each, matching what the readers above expect.
  Net::appendBigEndian(out, key.size(), 2);
  out += key;
  Net::appendBigEndian(out, iv.size(), 2);
  out += iv;
  return out;
}

std::string KeyMsg::encrypt(const RsaKeyPtr& rsa) const {
  std::string plain = fields();
  std::string digest;
  if (!sha1(plain, digest)) throw KeyException("error computing SHA1 of buffer");
  plain += digest;

  PkeyContext ctx = contextFor(rsa);
  std::size_t wrappedLength = 0;
  // The first encrypt call, with no output buffer, only reports the output size.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &wrappedLength,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1)
    throw KeyException("error encrypting key session with RSA key");
  std::string wrapped(wrappedLength, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&wrapped[0]), &wrappedLength,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1)
    throw KeyException("error encrypting key session with RSA key");
  // Trimmed to the length the second call actually wrote.
  wrapped.resize(wrappedLength);
  return wrapped;
}

bool KeyMsg::operator!=(const KeyMsg& other) const {
  return type != other.type || iv != other.iv || key != other.key;
}
