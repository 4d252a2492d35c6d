#include "peer/crypto.h"

#include "peer/errors.h"

#include <mutex>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>

namespace peer {

namespace {

PKey own(EVP_PKEY* key, const char* what) {
    if (!key) throw CryptoError(what);
    return PKey(key, EVP_PKEY_free);
}

using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PKeyCtx contextFor(const PKey& key) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx) throw CryptoError("cannot create a key context");
    return ctx;
}

PKey decodeKey(const Bytes& pem, int selection, const char* what) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    if (!ctx) throw CryptoError(std::string("cannot set up reading of ") + what);
    auto data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t length = pem.size();
    if (!OSSL_DECODER_from_data(ctx.get(), &data, &length)) throw CryptoError(std::string("cannot read ") + what);
    return own(key, what);
}

Bytes encodeKey(const PKey& key, int selection, const char* structure) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!ctx || !OSSL_ENCODER_to_data(ctx.get(), &data, &length)) throw CryptoError("cannot write PEM key");
    Bytes pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return pem;
}

bool sameNumber(const PKey& a, const PKey& b, const char* name) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool same = EVP_PKEY_get_bn_param(a.get(), name, &x) && EVP_PKEY_get_bn_param(b.get(), name, &y) &&
                BN_cmp(x, y) == 0;
    BN_free(x);
    BN_free(y);
    return same;
}

const EVP_CIPHER* blowfish() {
    static std::once_flag once;
    static EVP_CIPHER* cipher = nullptr;
    std::call_once(once, [] {
        // Blowfish lives in the legacy provider; loading it by hand turns off
        // the automatic default provider, so load both.
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    });
    if (!cipher) throw CryptoError("Blowfish-CBC is not available (legacy provider missing)");
    return cipher;
}

Bytes digestOf(const Bytes& data, const EVP_MD* type, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr))
        throw CryptoError(std::string(name) + " failed");
    return Bytes(reinterpret_cast<char*>(digest), length);
}

}  // namespace

Bytes sha1(const Bytes& data) { return digestOf(data, EVP_sha1(), "SHA-1"); }

Bytes sha256(const Bytes& data) { return digestOf(data, EVP_sha256(), "SHA-256"); }

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw CryptoError("random generator failed");
    return bytes;
}

PKey generateRsaKey() {
    return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), "RSA key generation failed");
}

PKey parsePublicKey(const Bytes& pem) { return decodeKey(pem, EVP_PKEY_PUBLIC_KEY, "RSA public key"); }

PKey parsePrivateKey(const Bytes& pem) { return decodeKey(pem, EVP_PKEY_KEYPAIR, "RSA private key"); }

Bytes publicKeyPem(const PKey& key) { return encodeKey(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"); }

Bytes privateKeyPem(const PKey& key) { return encodeKey(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo"); }

bool samePublicKey(const PKey& a, const PKey& b) {
    return sameNumber(a, b, OSSL_PKEY_PARAM_RSA_N) && sameNumber(a, b, OSSL_PKEY_PARAM_RSA_E);
}

Bytes rsaEncrypt(const PKey& publicKey, const Bytes& plaintext) {
    auto ctx = contextFor(publicKey);
    auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
    std::size_t length = 0;
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plaintext.size()) <= 0)
        throw CryptoError("RSA encryption set-up failed");
    Bytes out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, plaintext.size()) <= 0)
        throw CryptoError("RSA encryption failed");
    out.resize(length);
    return out;
}

Bytes rsaDecrypt(const PKey& privateKey, const Bytes& ciphertext) {
    auto ctx = contextFor(privateKey);
    auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
    std::size_t length = 0;
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, ciphertext.size()) <= 0)
        throw CryptoError("RSA decryption set-up failed");
    Bytes out(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, ciphertext.size()) <= 0)
        throw CryptoError("RSA decryption failed");
    out.resize(length);
    return out;
}

Bytes blowfishCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
    return BlowfishCbc(encrypt, key, iv).run(input);
}

BlowfishCbc::BlowfishCbc(bool encrypt, const Bytes& key, const Bytes& iv)
    : encrypt_(encrypt), iv_(iv), ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    const EVP_CIPHER* cipher = blowfish();
    if (iv.size() != 8) throw CryptoError("Blowfish-CBC needs an 8-byte IV");
    const int enc = encrypt ? 1 : 0;
    if (!ctx_ || !EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, nullptr, nullptr, enc) ||
        !EVP_CIPHER_CTX_set_key_length(ctx_.get(), static_cast<int>(key.size())) ||
        !EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nullptr, enc))
        throw CryptoError("Blowfish-CBC set-up failed");
}

std::size_t BlowfishCbc::run(const char* in, std::size_t count, char* out) {
    if (!EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv_.data()),
                           encrypt_ ? 1 : 0))
        throw CryptoError("Blowfish-CBC set-up failed");
    auto o = reinterpret_cast<unsigned char*>(out);
    int n = 0;
    int last = 0;
    if (!EVP_CipherUpdate(ctx_.get(), o, &n, reinterpret_cast<const unsigned char*>(in), static_cast<int>(count)))
        throw CryptoError("Blowfish-CBC failed");
    if (!EVP_CipherFinal_ex(ctx_.get(), o + n, &last))
        throw CryptoError(encrypt_ ? "Blowfish-CBC final block failed" : "Blowfish-CBC padding check failed");
    return static_cast<std::size_t>(n + last);
}

Bytes BlowfishCbc::run(const Bytes& input) {
    Bytes out(input.size() + 8, '\0');
    out.resize(run(input.data(), input.size(), out.data()));
    return out;
}

}  // namespace peer
