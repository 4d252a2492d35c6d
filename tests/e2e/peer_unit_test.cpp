// The test backup server's own pieces, checked against byte layouts built
// here by hand and against a scripted agent on a local socket.
#include "e2e_support.h"
#include "peer/backup_exchange.h"
#include "peer/client.h"
#include "peer/codes.h"
#include "peer/connection.h"
#include "peer/envelope.h"
#include "peer/errors.h"
#include "peer/handshake.h"
#include "peer/requests.h"
#include "peer/server_keys.h"
#include "peer/session.h"
#include "peer/session_key.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <functional>
#include <thread>

#include <boost/filesystem.hpp>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using peer::Bytes;
using peer::Writer;

namespace {

// Turns pairs of hex digits into bytes, skipping spaces: "e1 e7" gives the two bytes 0xe1 and
// 0xe7. The text must hold whole pairs, because each step takes exactly two characters.
Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Plays the agent's side on one accepted connection in a thread of its own.
class ScriptedAgent {
public:
    // Binds a loopback listener, then runs `script` on its own thread against the first connection
    // accepted. A failure thrown by the script is kept for join() to rethrow.
    explicit ScriptedAgent(std::function<void(ScriptedAgent&)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port is left zero by the value-initialised address, so bind takes any free port.
        // getsockname then writes the chosen one back into `a`.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        // The thread reads `listener_` and writes `fd_`. Both are only touched afterwards by the
        // script, which runs on this same thread.
        thread_ = std::thread([this, script] {
            try {
                fd_ = ::accept(listener_, nullptr, nullptr);
                script(*this);
            } catch (...) {
                // Kept rather than let escape, since an exception leaving a std::thread would end
                // the process.
                failure_ = std::current_exception();
            }
            // Closing the accepted socket when the script returns is what the server sees as the
            // agent hanging up.
            if (fd_ >= 0) ::close(fd_);
        });
    }
    // A test that never called join() still waits for the script here. Any failure it kept is then
    // dropped.
    ~ScriptedAgent() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Waits for the script; its failure becomes the test's.
    void join() {
        // Must be called once, before the object is destroyed; it lets the destructor skip its own
        // join.
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

    // MSG_NOSIGNAL turns a write to a socket the server closed into an error return instead of
    // SIGPIPE. The return value is not checked.
    void send(const Writer& w) { ::send(fd_, w.bytes().data(), w.bytes().size(), MSG_NOSIGNAL); }
    // Loops until exactly `count` bytes have come. recv returning 0 (orderly close) or an error
    // ends the script with an exception.
    Bytes read(std::size_t count) {
        Bytes out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            ssize_t n = ::recv(fd_, &out[got], count - got, 0);
            if (n <= 0) throw std::runtime_error("server closed early");
            got += static_cast<std::size_t>(n);
        }
        return out;
    }
    uint32_t readU32() { return peer::getU32(reinterpret_cast<const unsigned char*>(read(4).data())); }
    // A string on the wire is a u32 length followed by that many bytes, the layout Writer::str
    // produces in the WritesWireForms cases.
    Bytes readString() { return read(readU32()); }
    // Names both codes through codeName, so a mismatch reads as symbolic names in the rethrown
    // failure.
    void expect(uint32_t code) {
        uint32_t got = readU32();
        if (got != code) throw std::runtime_error("agent expected " + peer::codeName(code) + ", got " + peer::codeName(got));
    }

private:
    // The loopback listening socket; closed only in the destructor, after the thread is joined.
    int listener_ = -1;
    // The accepted connection; stays -1 if accept failed, so the thread then has nothing to close.
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    // Set only by the script's thread and read by join() after the thread has ended, so no lock is
    // needed.
    std::exception_ptr failure_;
};

// Blowfish-CBC straight from OpenSSL, apart from the server's own cipher code.
Bytes referenceBlowfish(bool encrypt, const peer::SessionKey& k, const Bytes& in) {
    // BF-CBC lives in OpenSSL's legacy provider. Loading "default" as well keeps the standard
    // algorithms, which stop loading on their own once any provider is loaded explicitly.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The first init only selects the cipher. The key length must be set before the key is given,
    // since Blowfish takes variable-length keys.
    EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(k.key.size()));
    EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.key.data()),
                      reinterpret_cast<const unsigned char*>(k.iv.data()), encrypt);
    // One extra 8-byte block leaves room for the padding that EVP_CipherFinal_ex adds when
    // encrypting.
    Bytes out(in.size() + 8, '\0');
    int n = 0, last = 0;
    auto o = reinterpret_cast<unsigned char*>(&out[0]);
    // On decryption, Final checks and strips the PKCS padding, so a wrong key or damaged data
    // usually fails here.
    bool ok = EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) &&
              EVP_CipherFinal_ex(ctx, o + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error("reference cipher failed");
    // n + last is the length actually written. For encryption it is the input rounded up to the
    // next multiple of 8, always adding 1 to 8 bytes.
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

// PKCS#1 v1.5 RSA decryption by OpenSSL directly, apart from SessionKey::unwrap. The 256-byte
// buffer caps the result, and EVP_PKEY_decrypt replaces `length` with the real size.
Bytes referenceRsaDecrypt(const peer::PKey& key, const Bytes& blob) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    Bytes out(256, '\0');
    std::size_t length = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &length,
                               reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("reference RSA decrypt failed");
    out.resize(length);
    return out;
}

// The same 16-byte key and 8-byte IV on every call. The scripted agent and the tests can therefore
// build identical envelopes without sharing state.
peer::SessionKey fixedKey() {
    peer::SessionKey k;
    k.key = hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
    k.iv = hex("01 02 03 04 05 06 07 08");
    return k;
}

// A function-local static: the RSA pair is generated once per process and shared by every test
// that calls this.
const peer::ServerKeys& serverKeys() {
    static const peer::ServerKeys keys = peer::ServerKeys::generate();
    return keys;
}

}  // namespace

// Each case pairs a Writer chain with its expected bytes: integers are big-endian, and str is a
// u32 length followed by the bytes.
TEST(PeerCodec, WritesWireForms) {
    struct Case {
        Writer w;
        const char* bytes;
    } cases[] = {
        {Writer().u32(peer::PROT_ECHO), "e1 e7 e6 3e"},
        {Writer().u64(0x0000000100000002ull), "00 00 00 01 00 00 00 02"},
        {Writer().u16(0x0102), "01 02"},
        {Writer().str("ab"), "00 00 00 02 61 62"},
        {Writer().str(""), "00 00 00 00"},
    };
    // Comparing hex dumps rather than raw bytes makes a failing case print readable bytes.
    for (const auto& c : cases) EXPECT_EQ(peer::hexDump(c.w.bytes()), peer::hexDump(hex(c.bytes)));
}

TEST(PeerCodec, ReaderRefusesUnderrunAndTrailingBytes) {
    // Eight bytes for the u64, then a string header announcing 5 bytes, followed by only one byte.
    peer::Reader r(hex("00 00 00 01 00 00 00 02 00 00 00 05 61"));
    EXPECT_EQ(r.u64(), 0x0000000100000002ull);
    EXPECT_THROW(r.str(), peer::ProtocolError);  // announces 5 bytes, holds 1
    peer::Reader extra(hex("e1 e7 e6 3f 00"));
    EXPECT_EQ(extra.u32(), peer::PROT_ECHO_REPLY);
    // Four bytes are consumed as the code, and the one trailing 00 byte left over makes expectEnd
    // throw.
    EXPECT_THROW(extra.expectEnd("reply"), peer::ProtocolError);
}

TEST(PeerCodec, CodeNamesRoundTrip) {
    EXPECT_EQ(peer::codeName(peer::PROT_ECHO_REPLY), "PROT_ECHO_REPLY");
    // An unknown code falls back to its hex form instead of throwing. parseCode accepts that hex
    // form back.
    EXPECT_EQ(peer::codeName(0x12345678), "0x12345678");
    EXPECT_EQ(peer::parseCode("PROT_SERVER_INFO_STRING2"), peer::PROT_SERVER_INFO_STRING2);
    EXPECT_EQ(peer::parseCode("0x0001001F"), 0x0001001Fu);
    EXPECT_THROW(peer::parseCode("PROT_NOTHING"), peer::Error);
}

// readCode consumes LOG_INFO, LOG_WARN and LOG_ERROR records (code plus string) in arrival order.
// It keeps them in records() and returns the first other code.
TEST(PeerConnection, CollectsLogRecordsInOrderAheadOfEachCode) {
    ScriptedAgent agent([](ScriptedAgent& a) {
        a.send(Writer().u32(peer::PROT_LOG_INFO).str("first").u32(peer::PROT_LOG_WARN).str("second")
                   .u32(peer::PROT_LOG_ERROR).str("third").u32(peer::PROT_KEYS).u64(0x0000000100000002ull).str(""));
        // A separate send, so the second read meets an empty log text right before a code.
        a.send(Writer().u32(peer::PROT_LOG_INFO).str("").u32(peer::PROT_STATUS));
    });
    peer::Connection c("127.0.0.1", agent.port());
    EXPECT_EQ(c.readCode(), peer::PROT_KEYS);
    ASSERT_EQ(c.records().size(), 3u);
    EXPECT_EQ(c.records()[0], (peer::LogRecord{peer::PROT_LOG_INFO, "first"}));
    EXPECT_EQ(c.records()[1].level(), "WARN");
    EXPECT_EQ(c.records()[2].level(), "ERROR");
    EXPECT_EQ(c.readU64(), 0x0000000100000002ull);
    EXPECT_EQ(c.readString(), "");
    EXPECT_EQ(c.takeRecords().size(), 3u);
    c.expectCode(peer::PROT_STATUS);
    ASSERT_EQ(c.records().size(), 1u);
    EXPECT_EQ(c.records()[0].text, "");
    agent.join();
}

// The agent sends PROT_ERROR and then one log record before hanging up.
TEST(PeerConnection, ReportsWrongCodesAndEndOfStream) {
    ScriptedAgent agent([](ScriptedAgent& a) {
        a.send(Writer().u32(peer::PROT_ERROR).u32(peer::PROT_LOG_WARN).str("bye"));
    });
    peer::Connection c("127.0.0.1", agent.port());
    try {
        // The wrong code makes expectCode throw UnexpectedCode, which carries both the code wanted
        // and the code received.
        c.expectCode(peer::PROT_AUTH_OK);
        FAIL() << "no UnexpectedCode";
    } catch (const peer::UnexpectedCode& e) {
        EXPECT_EQ(e.expected(), peer::PROT_AUTH_OK);
        EXPECT_EQ(e.received(), peer::PROT_ERROR);
    }
    // expectClosed still collects the trailing "bye" record before it meets the end of the stream.
    c.expectClosed();
    EXPECT_EQ(c.records().back().text, "bye");
    // Once the stream has ended, any further read reports ConnectionClosed.
    EXPECT_THROW(c.readCode(), peer::ConnectionClosed);
    agent.join();
}

TEST(PeerConnection, RefusesAnOversizedLengthAndTimesOut) {
    ScriptedAgent agent([](ScriptedAgent& a) {
        // A string length of 0xFFFFFFFF with no data behind it; readString must refuse it as a
        // protocol error rather than wait for the bytes.
        a.send(Writer().u32(0xFFFFFFFFu));
        a.read(1);  // hold the connection open until the server gives up
    });
    peer::Connection c("127.0.0.1", agent.port());
    EXPECT_THROW(c.readString(), peer::ProtocolError);
    // With nothing more coming, the 20 ms timeout makes the next readCode throw TimeoutError
    // instead of blocking.
    c.setTimeout(std::chrono::milliseconds(20));
    EXPECT_THROW(c.readCode(), peer::TimeoutError);
    // This one byte satisfies the agent's read(1), letting its script end so join() can return.
    c.send(Writer().raw("x"));
    agent.join();
}

TEST(PeerEnvelope, MatchesTheByteLayoutAndAReferenceCipher) {
    peer::Envelope e(fixedKey());
    Bytes echo = Writer().u32(peer::PROT_ECHO).bytes();
    // The envelope plaintext is the u32 payload length, the payload, then its 20-byte SHA-1: 4 + 4
    // + 20 = 28 bytes for a bare PROT_ECHO.
    Bytes plain = peer::Envelope::plaintext(echo);
    ASSERT_EQ(plain.size(), 28u);
    EXPECT_EQ(plain.substr(0, 8), hex("00 00 00 04 e1 e7 e6 3e"));
    EXPECT_EQ(plain.substr(8), peer::sha1(echo));
    Bytes sealed = e.seal(echo);
    // 28 bytes pad to 32 under Blowfish-CBC with PKCS padding.
    EXPECT_EQ(sealed.size(), 32u);
    EXPECT_EQ(sealed, referenceBlowfish(true, fixedKey(), plain));
    // Sealing twice gives identical ciphertext, so no chaining state carries over between
    // envelopes.
    EXPECT_EQ(e.seal(echo), sealed);  // every envelope starts from the key's IV
    EXPECT_EQ(e.open(referenceBlowfish(true, fixedKey(), plain)), echo);
}

TEST(PeerEnvelope, CiphertextLengthFollowsThePayloadLength) {
    peer::Envelope e(peer::SessionKey::random());
    // The plaintext is length + 24 bytes, and padding always adds 1 to 8 bytes. So length 0 gives
    // 24 → 32, 7 gives 31 → 32, and 8 gives 32 → 40, matching 8*((length+24)/8)+8.
    for (std::size_t length : {0u, 1u, 7u, 8u, 100u}) {
        Bytes payload(length, 'p');
        Bytes sealed = e.seal(payload);
        EXPECT_EQ(sealed.size(), 8 * ((length + 24) / 8) + 8) << length;
        EXPECT_EQ(e.open(sealed), payload);
    }
}

// encrypt() ciphers bytes as given, without building the envelope layout, so each case can carry a
// malformed inner layout.
TEST(PeerEnvelope, OpenRefusesDamagedEnvelopes) {
    peer::Envelope e(fixedKey());
    Bytes good = peer::Envelope::plaintext("abcd");
    Bytes alteredPayload = good;
    // Byte 5 is the payload's second byte ("b"). Flipping it leaves the stored SHA-1 no longer
    // matching.
    alteredPayload[5] ^= 1;
    Bytes badLength = good;
    // Announces 10 payload bytes in a 28-byte plaintext that holds 4 + 4 + 20.
    badLength.replace(0, 4, hex("00 00 00 0a"));
    struct Case {
        const char* name;
        Bytes ciphertext;
    } cases[] = {
        {"not whole blocks", e.seal("abcd") + "x"},
        {"altered payload", e.encrypt(alteredPayload)},
        {"length field 10 in 28 bytes", e.encrypt(badLength)},
        {"shorter than 24 bytes", e.encrypt(Bytes(23, '\0'))},
        {"empty", Bytes()},
        {"foreign key", peer::Envelope(peer::SessionKey::random()).seal("abcd")},
    };
    // Every damaged form must raise a peer::Error; which check catches it is not pinned down.
    for (const auto& c : cases) EXPECT_THROW(e.open(c.ciphertext), peer::Error) << c.name;
}

TEST(PeerSessionKey, WrapsTheBlobLayoutForTheRsaKey) {
    peer::SessionKey k = fixedKey();
    // Layout: bytes 00 01, a u16 key length (16), the key, a u16 IV length (8), the IV, then SHA-1
    // of those 30 bytes; 30 + 20 = 50.
    Bytes plain = k.blobPlaintext();
    ASSERT_EQ(plain.size(), 50u);
    Bytes body = hex("00 01 00 10") + k.key + hex("00 08") + k.iv;
    EXPECT_EQ(plain, body + peer::sha1(body));
    Bytes blob = k.wrap(serverKeys().key());
    // wrap RSA-encrypts the 50 bytes with PKCS#1 padding, giving a blob of the modulus size, 128
    // bytes here.
    EXPECT_EQ(blob.size(), 128u);
    EXPECT_EQ(referenceRsaDecrypt(serverKeys().key(), blob), plain);
    EXPECT_EQ(peer::SessionKey::unwrap(serverKeys().key(), blob), k);
    // A freshly generated, unrelated RSA key cannot unwrap the blob.
    EXPECT_THROW(peer::SessionKey::unwrap(peer::generateRsaKey(), blob), peer::CryptoError);
}

TEST(PeerSessionKey, ParseChecksLengthsTrailingBytesAndDigest) {
    Bytes good = fixedKey().blobPlaintext();
    Bytes altered = good;
    altered.back() ^= 1;
    // Three refusals: the digest cut off, two trailing bytes added, and the last digest byte
    // flipped.
    for (const Bytes& bad : {good.substr(0, good.size() - 20), good + "xx", altered})
        EXPECT_THROW(peer::SessionKey::parse(bad), peer::CryptoError);

    peer::SessionKey odd;  // lengths are taken as they come
    odd.key = "12345";
    odd.iv = "abc";
    EXPECT_EQ(peer::SessionKey::parse(odd.blobPlaintext()), odd);
    // Shows that parse reads the key from the blob's own length fields, not a fixed 16/8 shape.
    EXPECT_NE(peer::SessionKey::parse(odd.blobPlaintext()).key, fixedKey().key);
}

TEST(PeerServerKeys, SavesLoadsAndWritesAllowFiles) {
    // unique_path replaces each % with a random hex digit, so parallel runs get separate
    // directories.
    fs::path dir = fs::temp_directory_path() / fs::unique_path("peer-keys-%%%%%%");
    fs::create_directories(dir);
    const auto& keys = serverKeys();
    EXPECT_EQ(keys.publicPem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    keys.save(dir / "server.pem");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "server.pem").c_str(), &st), 0);
    // The private key file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(peer::samePublicKey(peer::ServerKeys::load(dir / "server.pem").key(), keys.key()));
    EXPECT_TRUE(peer::samePublicKey(peer::ServerKeys::loadOrCreate(dir / "server.pem").key(), keys.key()));
    EXPECT_FALSE(peer::samePublicKey(peer::ServerKeys::loadOrCreate(dir / "new.pem").key(), keys.key()));
    EXPECT_TRUE(fs::exists(dir / "new.pem"));

    // The intermediate db/backup.allow directories do not exist yet. The allow file named by the
    // address is created under them holding the public PEM.
    keys.writeAllowFile(dir / "db" / "backup.allow", "127.0.0.1");
    EXPECT_EQ(peer::readWholeFile(dir / "db" / "backup.allow" / "127.0.0.1"), keys.publicPem());
    EXPECT_TRUE(peer::samePublicKey(peer::parsePublicKey(keys.publicPem()), keys.key()));
    EXPECT_THROW(peer::parsePublicKey("garbage"), peer::CryptoError);
    fs::remove_all(dir);
}

namespace {

// The agent's side of the handshake, as the wire tables give it; the
// session key is fixedKey().
void agentHandshake(ScriptedAgent& a, bool recovery) {
    // The agent's own key pair, generated once for every scripted handshake. The server must prove
    // it holds the session key by wrapping it for this key.
    static const peer::ServerKeys agentKeys = peer::ServerKeys::generate();
    a.send(Writer().u32(peer::PROT_VERSION).u32(peer::kProtocolVersion));
    a.expect(peer::PROT_VERSION);
    if (a.readU32() != peer::kProtocolVersion) throw std::runtime_error("server version");
    a.send(Writer().u32(peer::PROT_SERVER_PARAMETER).u32(0));
    a.expect(peer::PROT_SERVER_PARAMETER);
    // The server's parameter value is read and ignored.
    a.readU32();
    // Recovery mode asks for the server's public key the same way, but later skips the server's
    // proof of identity.
    a.send(Writer().u32(recovery ? peer::PROT_RECOVERY_MODE : peer::PROT_GET_PUBLIC_KEY));
    a.expect(peer::PROT_PUBLIC_KEY);
    peer::PKey serverKey = peer::parsePublicKey(a.readString());
    // A log record right before the agent's public key checks that the handshake skips records in
    // mid-exchange.
    a.send(Writer().u32(peer::PROT_LOG_INFO).str("keys loaded").u32(peer::PROT_PUBLIC_KEY).str(agentKeys.publicPem()));
    a.expect(peer::PROT_AUTH_PROCEED);
    peer::SessionKey session = fixedKey();
    // The agent's challenge: the fixed session key wrapped for the server's public key.
    a.send(Writer().u32(peer::PROT_AUTH_CHALLENGE).str(session.wrap(serverKey)));
    a.expect(peer::PROT_AUTH_RESPONSE);
    // The reply is decrypted with the reference RSA code and then parsed. The server must return
    // the same key wrapped for the agent's key.
    if (peer::SessionKey::parse(referenceRsaDecrypt(agentKeys.key(), a.readString())) != session)
        throw std::runtime_error("server returned another key");
    a.send(Writer().u32(peer::PROT_AUTH_OK));
    if (!recovery) {
        // The server's challenge: returned wrapped for the server's key.
        a.expect(peer::PROT_AUTH_CHALLENGE);
        // The server's challenge arrives wrapped for the agent's key; it is sent back rewrapped
        // for the server's key.
        peer::SessionKey theirs = peer::SessionKey::unwrap(agentKeys.key(), a.readString());
        a.send(Writer().u32(peer::PROT_AUTH_RESPONSE).str(theirs.wrap(serverKey)));
        a.expect(peer::PROT_AUTH_OK);
    }
}

// The handshake, then one echo request.
void agentHandshakeAndEcho(ScriptedAgent& a, bool recovery) {
    agentHandshake(a, recovery);
    const peer::SessionKey session = fixedKey();
    a.expect(peer::PROT_ENCRYPTED_MESSAGE);
    // Decrypted with the reference cipher, so the client's request envelope is checked byte for
    // byte against the documented layout.
    Bytes plain = referenceBlowfish(false, session, a.readString());
    if (plain != peer::Envelope::plaintext(Writer().u32(peer::PROT_ECHO).bytes()))
        throw std::runtime_error("echo request envelope differs");
    // The reply is sealed with OpenSSL directly, and the client must open it with its own Envelope
    // code.
    Bytes reply = referenceBlowfish(true, session, peer::Envelope::plaintext(Writer().u32(peer::PROT_ECHO_REPLY).bytes()));
    a.send(Writer().u32(peer::PROT_LOG_INFO).str("Test received, sending reply")
               .u32(peer::PROT_ENCRYPTED_MESSAGE).str(reply));
    // The script ends only after the client sends PROT_FINISHED, through session().finish().
    a.expect(peer::PROT_FINISHED);
}

}  // namespace

class PeerHandshake : public testing::TestWithParam<bool> {};

TEST_P(PeerHandshake, AuthenticatesAndCarriesAnEnvelope) {
    const bool recovery = GetParam();
    ScriptedAgent agent([recovery](ScriptedAgent& a) { agentHandshakeAndEcho(a, recovery); });
    peer::Client client(agent.port(), serverKeys());
    // Before authenticate() there is no session, and asking for one throws.
    EXPECT_THROW(client.session(), peer::Error);
    ASSERT_EQ(client.authenticate(), peer::HandshakeOutcome::SessionUp);
    EXPECT_EQ(client.handshake().recovery(), recovery);
    EXPECT_EQ(client.handshake().agentVersion(), peer::kProtocolVersion);
    EXPECT_EQ(client.handshake().sessionKey(), fixedKey());
    EXPECT_EQ(peer::echo(client.session()), peer::PROT_ECHO_REPLY);
    const auto& records = client.connection().records();
    // "keys loaded" from the handshake and the reply's own record, in that order.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, "Test received, sending reply");
    // Sends the PROT_FINISHED that the agent's script waits for last.
    client.session().finish();
    agent.join();
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerHandshake, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Recovery" : "Normal"; });

TEST(PeerHandshakeRefusal, RejectionBeforeTheExchangeAndAfterTheKey) {
    ScriptedAgent early([](ScriptedAgent& a) {
        // The agent refuses before any version exchange, with a WARN record ahead of
        // PROT_REJECTED.
        a.send(Writer().u32(peer::PROT_LOG_WARN).str("not in our allow list").u32(peer::PROT_REJECTED));
    });
    peer::Connection c1("127.0.0.1", early.port());
    EXPECT_EQ(peer::Handshake(c1, serverKeys()).run(), peer::HandshakeOutcome::Rejected);
    EXPECT_EQ(c1.records().at(0).level(), "WARN");
    early.join();

    ScriptedAgent late([](ScriptedAgent& a) {
        // Everything up to the key request is sent at once, before reading the server's replies.
        a.send(Writer().u32(peer::PROT_VERSION).u32(peer::kProtocolVersion).u32(peer::PROT_SERVER_PARAMETER).u32(0)
                   .u32(peer::PROT_GET_PUBLIC_KEY));
        // The server's version and parameter messages: two 4-byte codes, each with a 4-byte value.
        a.read(8 + 8);
        a.expect(peer::PROT_PUBLIC_KEY);
        a.readString();
        // The refusal comes after the server has sent its public key.
        a.send(Writer().u32(peer::PROT_REJECTED));
    });
    peer::Connection c2("127.0.0.1", late.port());
    EXPECT_EQ(peer::Handshake(c2, serverKeys()).run(), peer::HandshakeOutcome::Rejected);
    late.join();
}

TEST(PeerRequests, AllowListPayloadLayout) {
    // One entry: a start code, a u32 entry count, then the address and key as strings, then an end
    // code.
    Bytes payload = peer::allowListPayload({{"10.0.0.1", "K"}});
    EXPECT_EQ(peer::hexDump(payload),
              peer::hexDump(hex("e1 e7 e6 0d 00 00 00 01 00 00 00 08") + "10.0.0.1" + hex("00 00 00 01") + "K" +
                            hex("e1 e7 e6 0e")));
    // An empty list still carries both codes, with a count of zero.
    EXPECT_EQ(peer::hexDump(peer::allowListPayload({})), "e1 e7 e6 0d 00 00 00 00 e1 e7 e6 0e");
}

TEST(PeerRequests, UnwrapsABackupKeyFile) {
    peer::SessionKey backup = peer::SessionKey::random();
    Bytes blob = backup.wrap(serverKeys().key());
    // The key file is a 4-byte leading value, a u16 blob length, and the RSA blob: 4 + 2 + 128 =
    // 134 bytes.
    Bytes file = Writer().u32(0xE5EEE3E6).u16(static_cast<uint16_t>(blob.size())).raw(blob).bytes();
    ASSERT_EQ(file.size(), 134u);
    Bytes pem = peer::privateKeyPem(serverKeys().key());
    EXPECT_EQ(peer::unwrapBackupKey(pem, file), backup);
    EXPECT_THROW(peer::unwrapBackupKey(pem, file.substr(0, 100)), peer::CryptoError);
    // The same blob behind different first four bytes is refused.
    EXPECT_THROW(peer::unwrapBackupKey(pem, hex("12 34 56 78") + file.substr(4)), peer::CryptoError);
}

namespace {

// An envelope from the agent under the session key.
void sendEnvelope(ScriptedAgent& a, const Writer& payload) {
    // An agent message under the session key: PROT_ENCRYPTED_MESSAGE and the sealed payload as a
    // string.
    a.send(Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).str(peer::Envelope(fixedKey()).seal(payload.bytes())));
}

void sendBlockMap(ScriptedAgent& a, const Bytes& bits) {
    // The block map travels in the clear, followed by its MD5 inside an envelope.
    a.send(Writer().u32(peer::PROT_BLOCK_MAP).str(bits));
    sendEnvelope(a, Writer().u32(peer::PROT_BLOCK_MAP_DIGEST).raw(peer::md5(bits)));
}

enum class Damage { None, BatchDigest, BlockDigest, LongBlock };

// The block `n` of the scripted volume.
Bytes scriptedBlock(uint64_t n) { return Bytes(4096, static_cast<char>('a' + n)); }

// The in-use blocks of the scripted 8-block volume, in two batches of
// three; the gaps split the second batch's run.
const std::vector<std::vector<uint64_t>> kScriptedBatches{{0, 1, 2}, {4, 5, 7}};

// The agent's side of a plain backup of the scripted volume; the first
// batch damaged as asked. After a damaged stream the agent hangs up.
// `requested` runs once the request has come.
void agentBackup(ScriptedAgent& a, Damage damage, const std::function<void()>& requested = {}) {
    agentHandshake(a, false);
    a.expect(peer::PROT_ENCRYPTED_MESSAGE);
    a.readString();  // the request
    if (requested) requested();
    sendEnvelope(a, Writer().u32(peer::PROT_REQUEST_ACCEPTED));
    // The 4096 and 8 match the scripted blocks' size and count, and the image is expected to be 8
    // × 4096 bytes.
    sendEnvelope(a, Writer().u32(peer::PROT_BACKUP_VOLUME_INFO).u32(256).u32(4096).u64(8).str("C:\\"));
    sendBlockMap(a, Bytes(1, '\xb7'));
    for (const auto& batch : kScriptedBatches) {
        // Address comparison picks out the first batch, the only one any damage applies to.
        const bool first = &batch == &kScriptedBatches.front();
        sendEnvelope(a, Writer().u32(peer::PROT_BLOCK_BATCH).u16(static_cast<uint16_t>(batch.size())));
        Bytes blocks;
        for (const uint64_t n : batch) {
            Bytes raw = scriptedBlock(n);
            // More than a block, with digests that match: it would spill
            // into the next block's place.
            if (first && n == 1 && damage == Damage::LongBlock) raw += "4096";
            const Bytes digest = peer::md5(raw);
            // Data that no longer matches its header's digest, covered by a
            // batch digest that does match.
            if (first && n == 1 && damage == Damage::BlockDigest) raw[100] = 'X';
            // Per block: u64 number, one zero byte, 16-byte MD5, u32 length, data.
            blocks += Writer().u64(n).raw(Bytes(1, '\0')).raw(digest).u32(static_cast<uint32_t>(raw.size())).raw(raw).bytes();
        }
        Bytes digest = peer::md5(blocks);
        // One bit of the batch digest flipped, with every block digest still right.
        if (first && damage == Damage::BatchDigest) digest[5] = static_cast<char>(digest[5] ^ 0x10);
        a.send(Writer().u32(peer::PROT_BLOCK_DATA).raw(blocks).u32(peer::PROT_BLOCK_DATA_DIGEST).raw(digest));
    }
    // After a damaged batch the script returns, and the thread closes the socket: the hang-up
    // kpeer must not report as the cause.
    if (damage != Damage::None) return;
    sendEnvelope(a, Writer().u32(peer::PROT_BACKUP_JOURNAL_KEY).raw(Bytes(56, 'j')));
    // An all-zero map closes the stream before PROT_BACKUP_FINISHED.
    sendBlockMap(a, Bytes(1, '\0'));
    a.send(Writer().u32(peer::PROT_BACKUP_FINISHED));
    a.expect(peer::PROT_FINISHED);
}

}  // namespace

// kpeer's image sink checks every batch and block digest, and every block's
// length, on its workers: a damaged first batch fails the backup with the
// reader's own words, not with the hang-up that the connection's thread met
// after it, and leaves no image.
TEST(PeerBackupStream, KpeerFailsABackupWithADamagedBatchOrBlock) {
    struct Case {
        Damage damage;
        const char* text;
    };
    e2e::Machine machine;
    const std::string kpeer = (std::filesystem::path(e2e::binDir()) / "tests" / "peer" / "kpeer").string();
    for (const Case& c : {Case{Damage::None, "backup: sent 6 blocks"},
                          Case{Damage::BatchDigest, "batch digest does not match"},
                          Case{Damage::BlockDigest, "digest of block 1 does not match its data"},
                          Case{Damage::LongBlock, "block 1 holds 4100 bytes, more than a block"}}) {
        SCOPED_TRACE(c.text);
        // `c` is captured by reference; the agent is joined within the same pass, so the reference
        // stays valid.
        ScriptedAgent agent([&c](ScriptedAgent& a) { agentBackup(a, c.damage); });
        const std::filesystem::path image = machine.dir() / "scripted.img";
        const auto o = machine.run({kpeer, "--port", std::to_string(agent.port()), "--key",
                                    (machine.dir() / "server.pem").string(), "backup", "Disk 0 Partition 0", "-o",
                                    image.string()});
        // Rethrows anything the scripted agent met, such as an unexpected code from kpeer.
        agent.join();
        EXPECT_NE(o.output.find(c.text), std::string::npos) << o.output;
        if (c.damage == Damage::None) {
            ASSERT_EQ(o.status, 0) << o.output;
            const std::string bytes = e2e::readFile(image);
            // 8 × 4096 = 32768 bytes; blocks 3 and 6, absent from the map, must read as zeros.
            ASSERT_EQ(bytes.size(), 8u * 4096);
            for (uint64_t n = 0; n < 8; ++n)
                EXPECT_EQ(bytes.substr(n * 4096, 4096), n == 3 || n == 6 ? Bytes(4096, '\0') : scriptedBlock(n)) << n;
            // The whole set goes, or the next backup to its name is refused.
            for (const char* side : {"", ".info", ".map", ".sums", ".key", ".lock"})
                std::filesystem::remove(image.string() + side);
        } else {
            EXPECT_EQ(o.status, 1) << o.output;
            EXPECT_FALSE(std::filesystem::exists(image));
            // A damaged backup must also leave no partial file whose name starts with
            // scripted.img.part.
            for (const auto& e : std::filesystem::directory_iterator(machine.dir()))
                EXPECT_NE(e.path().filename().string().rfind("scripted.img.part", 0), 0u) << e.path();
        }
    }
}

namespace {

// A point of the agent's script: the agent's thread waits there until the
// test lets it go on.
class Pause {
public:
    // Called on the agent's thread: it marks the point reached, wakes the test, then blocks until
    // release().
    void reached() {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool waitReached() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if the agent never reached the point within 60 seconds, so the test fails
        // instead of hanging.
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
    }
    // One condition variable serves both directions, hence notify_all in each setter.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, released_ = false;
};

// The agent's side of a restore onto "Disk 1 Partition 0" (1 MiB, as its
// partition list says) that stops answering once it is ready.
void agentStalledRestore(ScriptedAgent& a, Pause& pause) {
    agentHandshake(a, false);
    a.expect(peer::PROT_ENCRYPTED_MESSAGE);
    a.readString();  // the partition list request
    sendEnvelope(a, Writer()
                        .u32(peer::PROT_PARTITION_LIST_REPLY)
                        .u32(1)
                        .str("Disk 1 Partition 0")
                        .raw(Bytes(2, '\0'))
                        .u32(0)
                        .u32(0)
                        .u32(1024)
                        .u32(7)
                        .str("")
                        .str("Disk 1")
                        .raw(Bytes(1, '\1')));
    a.expect(peer::PROT_ENCRYPTED_MESSAGE);
    a.readString();  // the restore request
    sendEnvelope(a, Writer().u32(peer::PROT_REQUEST_ACCEPTED));
    // Sent in the clear after the accepted request; the agent then answers nothing more while
    // paused.
    a.send(Writer().u32(peer::PROT_RESTORE_READY));
    // After release the script returns, and its thread closes the connection.
    pause.reached();
}

}  // namespace

// Signals that stop kpeer: one ignored when kpeer started (nohup) stays
// ignored through a backup, and a restore that one stops says that its
// target is partly written.
TEST(PeerSignals, NohupBackupLivesAndAStoppedRestoreSaysSo) {
    e2e::Machine machine;
    const std::string kpeer = (std::filesystem::path(e2e::binDir()) / "tests" / "peer" / "kpeer").string();
    const std::filesystem::path image = machine.dir() / "scripted.img";
    // Prepends the kpeer binary, the agent's port and the key file to a subcommand.
    const auto command = [&](uint16_t port, std::vector<std::string> args) {
        args.insert(args.begin(), {kpeer, "--port", std::to_string(port), "--key", (machine.dir() / "server.pem").string()});
        return args;
    };
    {
        Pause pause;
        // The pause falls after kpeer's request has been read and before it is accepted, so the
        // signal lands mid-backup.
        ScriptedAgent agent([&](ScriptedAgent& a) { agentBackup(a, Damage::None, [&] { pause.reached(); }); });
        auto backup = machine.start(
            [&] {
                auto args = command(agent.port(), {"backup", "Disk 0 Partition 0", "-o", image.string()});
                // nohup starts kpeer with SIGHUP ignored.
                args.insert(args.begin(), "/usr/bin/nohup");
                return args;
            }(),
            machine.dir());
        ASSERT_TRUE(pause.waitReached());
        // Sent while the agent is held, then released; kpeer must carry on and exit 0, not die of
        // the signal.
        backup.signal(SIGHUP);
        pause.release();
        EXPECT_EQ(backup.wait(), 0) << backup.output();
        EXPECT_EQ(backup.endingSignal(), 0);
        agent.join();
        // Given port 1, where no scripted agent listens; the check is of the image file just
        // written.
        const auto verify = machine.run(command(1, {"verify", image.string()}));
        EXPECT_EQ(verify.status, 0) << verify.output;
    }
    {
        Pause pause;
        ScriptedAgent agent([&](ScriptedAgent& a) { agentStalledRestore(a, pause); });
        auto restore = machine.start(command(agent.port(), {"restore", image.string(), "Disk 1 Partition 0"}),
                                     machine.dir());
        ASSERT_TRUE(pause.waitReached());
        restore.signal(SIGINT);
        // The restore is waited for before the agent is released, so its end comes from SIGINT and
        // not from the connection closing. -1 is what wait reports for a process stopped by a
        // signal here.
        EXPECT_EQ(restore.wait(), -1);
        pause.release();
        EXPECT_EQ(restore.endingSignal(), SIGINT);
        EXPECT_NE(restore.output().find("kpeer: restore interrupted: Disk 1 Partition 0 is partly written and must "
                                        "be restored again before use"),
                  std::string::npos)
            << restore.output();
        agent.join();
    }
}
