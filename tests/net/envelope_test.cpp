#include "net/encrypted_message.h"
#include "net/encryption.h"
#include "net/server_socket.h"

#include "error_of.h"
#include "socket_fixture.h"
#include "winutil/crypto_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
  return out;
}

std::string sha1(const std::string& data) {
  unsigned char digest[20];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

// Blowfish-CBC of any plaintext under `key`, written apart from the agent's
// cipher layer so that hand-made plaintexts can be fed to it.
std::string blowfish(const KeyMsg& key, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string k = key.getKey(), iv = key.getIV();
  EVP_EncryptInit_ex2(ctx, winutil::blowfishCbc(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(k.size()));
  EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
  std::string out(plain.size() + 16, '\0');
  int n = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + last);
  return out;
}

class Cipher : public ::testing::Test {
 protected:
  void SetUp() override { winutil::loadCryptoProviders(); }

  std::string encrypt(const std::string& payload) {
    return Encryption::encryptMessage(key, context.get(), payload);
  }
  std::string decryptError(const std::string& ciphertext) {
    return errorOf<winutil::AgentException>(
        [&] { Encryption::decryptMessage(key, context.get(), ciphertext); });
  }

  KeyMsg key{1, 128};
  Encryption::CipherContext context = Encryption::newCipherContext();
};

TEST_F(Cipher, LengthFollowsThePayloadAndRoundTrips) {
  const struct {
    std::size_t payload;
    std::size_t ciphertext;
  } cases[] = {{0, 32}, {4, 32}, {7, 32}, {8, 40}, {100, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string payload(c.payload, '\x5a');
    const std::string ciphertext = encrypt(payload);
    EXPECT_EQ(c.ciphertext, ciphertext.size());
    EXPECT_EQ(payload, Encryption::decryptMessage(key, context.get(), ciphertext));
  }
}

TEST_F(Cipher, EveryEnvelopeStartsFromTheKeysIv) {
  const std::string echo = be32(Net::PROT_ECHO);
  EXPECT_EQ(encrypt(echo), encrypt(echo));
  // The plaintext layout: L, the payload, the SHA-1 of the payload alone.
  EXPECT_EQ(blowfish(key, be32(4) + echo + sha1(echo)), encrypt(echo));
}

TEST_F(Cipher, DamagedCiphertextsAreRefused) {
  const std::string echo = be32(Net::PROT_ECHO);
  std::string altered = be32(4) + echo + sha1(echo);
  altered[5] ^= 1;
  const struct {
    const char* name;
    std::string ciphertext;
    const char* error;
  } cases[] = {
      {"not whole blocks", encrypt(echo) + "x", "final cipher error while decrypting protocol message"},
      {"empty", "", "final cipher error while decrypting protocol message"},
      {"payload altered after its digest", blowfish(key, altered),
       "encrypted message from host invalid, failed sha1 checksum"},
      {"length field that does not fit", blowfish(key, be32(10) + echo + sha1(echo)),
       "received invalid encrypted message from host: embedded message length (10) not valid"},
      {"length field that would overflow", blowfish(key, be32(0xFFFFFFFF) + echo + sha1(echo)),
       "received invalid encrypted message from host: embedded message length (4294967295) not valid"},
      {"shorter than a length and a digest", blowfish(key, std::string(23, '\0')),
       "received invalid encrypted message from host: message too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decryptError(c.ciphertext), StartsWith(std::string(c.error) + " ("));
  }
}

TEST_F(Cipher, AnotherKeyDoesNotOpenTheEnvelope) {
  const std::string ciphertext = Encryption::encryptMessage(KeyMsg(1, 128), context.get(), "payload");
  const std::string error = decryptError(ciphertext);
  EXPECT_TRUE(error.rfind("final cipher error", 0) == 0 ||
              error.rfind("received invalid encrypted message", 0) == 0 ||
              error.rfind("encrypted message from host invalid", 0) == 0)
      << error;
}

// Typed reads and writes of a message, without a connection.
class MessageBuffer : public testnet::Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    winutil::loadCryptoProviders();
    theAgentOptions->timeout = 0;
    server = std::make_unique<Net::ServerSocket>(*agent);
    message = std::make_unique<EncryptedMessage>(*server);
  }
  std::string underrun() {
    return "Buffer underrun when attempting to read (4) bytes from encrypted message buffer";
  }
  // The payload of what the message sends, as the peer decrypts it.
  std::string sentPayload() {
    std::string wire(4096, '\0');
    const ssize_t n = ::recv(peer, &wire[0], wire.size(), 0);
    wire.resize(n > 0 ? n : 0);
    EXPECT_EQ(be32(Net::PROT_ENCRYPTED_MESSAGE), wire.substr(0, 4));
    EXPECT_EQ(be32(static_cast<std::uint32_t>(wire.size() - 8)), wire.substr(4, 4));
    auto context = Encryption::newCipherContext();
    return Encryption::decryptMessage(server->getSessionKey(), context.get(), wire.substr(8));
  }
  void peerSends(const std::string& data) {
    ASSERT_EQ(ssize_t(data.size()), ::send(peer, data.data(), data.size(), 0));
  }

  std::unique_ptr<Net::ServerSocket> server;
  std::unique_ptr<EncryptedMessage> message;
};

TEST_F(MessageBuffer, WritesInWireEncodingAndReadsThemBack) {
  *message << std::uint64_t{0x0000000100000002} << std::string("abc") << std::uint16_t{7}
           << Net::PROT_ECHO;
  message->send();
  EXPECT_EQ(std::string("\0\0\0\1\0\0\0\2" "\0\0\0\3abc" "\0\7", 17) + be32(Net::PROT_ECHO),
            sentPayload());

  std::uint64_t big;
  std::string text;
  std::uint16_t small;
  std::uint32_t code;
  *message >> big >> text >> small >> code;
  EXPECT_EQ(0x0000000100000002u, big);
  EXPECT_EQ("abc", text);
  EXPECT_EQ(7u, small);
  EXPECT_EQ(Net::PROT_ECHO, code);
  EXPECT_TRUE(message->atEnd());

  message->clear();
  message->send();
  EXPECT_EQ("", sentPayload());
}

TEST_F(MessageBuffer, ShortReadsRaiseTheUnderrun) {
  *message << std::uint16_t{1};
  std::uint32_t value;
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { *message >> value; }), StartsWith(underrun()));
  EXPECT_TRUE(message->atEnd());  // what was there is consumed

  // A string longer than the buffer is refused before it is sized.
  message->clear();
  *message << std::uint32_t{0xFFFFFFF0};
  std::string text;
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { *message >> text; }),
              StartsWith("Buffer underrun when attempting to read (4294967280) bytes"));
}

TEST_F(MessageBuffer, KeyIsReplacedOnlyWhenWhole) {
  KeyMsg key(1, std::string(5, 'k'), std::string(3, 'v'));
  *message << std::uint16_t{1} << std::uint16_t{5};
  message->write("KKKKK", 5);
  *message << std::uint16_t{8};
  message->write("IIII", 4);
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { *message >> key; }),
              StartsWith("Buffer underrun when attempting to read (8) bytes"));
  EXPECT_EQ("kkkkk", key.getKey());

  message->clear();
  *message << std::uint16_t{1} << std::uint16_t{2};
  message->write("KK", 2);
  *message << std::uint16_t{1};
  message->write("I", 1);
  *message >> key;
  EXPECT_EQ(KeyMsg(1, "KK", "I"), key);
}

TEST_F(MessageBuffer, ReceivesAnEnvelopeFromTheConnection) {
  auto context = Encryption::newCipherContext();
  const std::string ciphertext =
      Encryption::encryptMessage(server->getSessionKey(), context.get(), be32(Net::PROT_ECHO));
  peerSends(be32(static_cast<std::uint32_t>(ciphertext.size())) + ciphertext);
  message->receive();
  std::uint32_t code;
  *message >> code;
  EXPECT_EQ(Net::PROT_ECHO, code);
  EXPECT_TRUE(message->atEnd());
}

TEST_F(MessageBuffer, RefusesAnnouncedLengthsBeforeReadingThem) {
  for (std::uint32_t length : {EncryptedMessage::maxCiphertextLength + 8, 0xFFFFFFF8u}) {
    SCOPED_TRACE(length);
    peerSends(be32(length));
    EXPECT_THAT(errorOf<winutil::AgentException>([&] { message->receive(); }),
                StartsWith("Protocol error.  Encrypted message length (" + std::to_string(length) +
                           ") not valid ("));
  }
}

}  // namespace
