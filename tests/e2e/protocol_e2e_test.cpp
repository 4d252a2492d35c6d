// The agent's server protocol through the real kestrad: handshake and
// mutual authentication, the encrypted envelope, the small requests and the
// local status port, driven by the test backup server.
#include "session_fixture.h"

#include "peer/errors.h"
#include "peer/requests.h"
#include "peer/status_client.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using e2e::expectClosingError;
using e2e::received;
using e2e::serverKeys;
using e2e::strangerKeys;
using peer::Bytes;
using peer::Writer;

// Both allow directories exist from the start.
class ProtocolE2e : public e2e::SessionTest {
protected:
    // Runs the base fixture's setup first and stops if it skipped the test. Both allow directories
    // are created so that tests can drop allow files into either one without making it first.
    // create_directories does nothing when a directory already exists.
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(serverAllowDir());
        fs::create_directories(backupAllowDir());
    }
};

// A full session over several requests. Two raw echo rounds are followed by echoes through the
// helper, a plain keep-alive between requests, and a clean finish that closes the connection.
TEST_F(ProtocolE2e, SessionCarriesEchoAndEndsOnFinished) {
    allowServer();
    start();
    auto c = connect();
    // Every later check needs an established session, so this is an ASSERT. describe() prints the
    // connection's state when authentication stops short.
    ASSERT_EQ(c->authenticate(), peer::HandshakeOutcome::SessionUp) << describe(c->connection());
    EXPECT_EQ(c->handshake().agentVersion(), peer::kProtocolVersion);
    EXPECT_FALSE(c->handshake().recovery());
    // The public key the agent sends during the handshake must be byte-for-byte the rsa_public.key
    // file it keeps in its config directory.
    EXPECT_EQ(c->handshake().agentPublicPem(), e2e::readFile(configDir() / "rsa_public.key"));
    // rfind with position 0 only matches at the start, so this checks that the key text begins
    // with the PEM public key header.
    EXPECT_EQ(c->handshake().agentPublicPem().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    // The config directory starts without keys, so the agent makes them in this session and
    // reports it to the server as a warning log record.
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN, "generating new RSA private key!"));

    // Each round sends the echo code by hand and reads the raw reply ciphertext, instead of using
    // peer::echo, so the reply's encrypted size can be checked.
    for (int round = 0; round < 2; ++round) {
        // Clearing the records first means records.back() below is the agent's log line for this
        // round alone.
        c->connection().takeRecords();
        c->session().send(Writer().u32(peer::PROT_ECHO));
        // The reply's 4-byte payload is expected to arrive as exactly 32 bytes of ciphertext.
        EXPECT_EQ(c->session().receiveCiphertext().size(), 32u);  // 4-byte payload
        const auto& records = c->connection().records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (peer::LogRecord{peer::PROT_LOG_INFO, "Test received, sending reply"}));
        // The agent identifies itself in an info record only once per session, so this is checked
        // in the first round only.
        if (round == 0) {
            EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_INFO, "(Tolvex Windows Backup Agent) "));
        }
    }
    // Once the raw rounds are done, the helper must still find the stream in step and get the echo
    // reply code.
    EXPECT_EQ(peer::echo(c->session()), peer::PROT_ECHO_REPLY);

    c->connection().sendCode(peer::PROT_KEEP_ALIVE);  // plain codes between requests are skipped
    EXPECT_EQ(peer::echo(c->session()), peer::PROT_ECHO_REPLY);
    // Finishing a session is a clean end. The agent closes the socket and logs success instead of
    // an error.
    c->session().finish();
    c->connection().expectClosed();
    EXPECT_TRUE(machine->waitForLog("Requests finished successfully, closing connection"));
}

// An established session whose very first request is the finished code. The agent closes at once
// and logs the normal success line.
TEST_F(ProtocolE2e, FinishedAsTheFirstCodeEndsTheSessionAtOnce) {
    allowServer();
    start();
    auto c = session();
    c->session().finish();
    c->connection().expectClosed();  // no PROT_ERROR
    // The log line carries its level. Matching "INFO" shows that this path is not logged as an
    // error.
    EXPECT_TRUE(machine->waitForLog("INFO Requests finished successfully, closing connection")) << machine->log();
}

// A server that sends an echo request every half second does not keep a
// stopped agent running: the stop ends the session at its next read.
TEST_F(ProtocolE2e, AStopEndsASessionWhoseServerKeepsSendingRequests) {
    // While the server keeps sending requests, a stop must still end the agent promptly with exit
    // status 0 and exactly one shutdown line.
    allowServer();
    start();
    auto c = session();
    // Atomic because the Repeating thread increments it while waitUntil reads it on the test
    // thread.
    std::atomic<int> answered{0};
    int status = -1;
    {
        // Repeating runs the lambda every 500 ms on its own thread for as long as it is in scope.
        // The enclosing block keeps it in scope until after terminate() returns.
        e2e::Repeating server(std::chrono::milliseconds(500), [&] {
            peer::echo(c->session());
            ++answered;
        });
        // Two answered echoes show the session really is busy before the stop is sent. The
        // 30-second limit bounds the wait if the agent never answers.
        ASSERT_TRUE(e2e::waitUntil([&] { return answered >= 2; }, std::chrono::seconds(30))) << machine->log();
        // The status is taken inside the block while requests are still arriving. It is compared
        // only after the repeater has gone out of scope.
        status = agent->terminate(std::chrono::seconds(15));
    }
    EXPECT_EQ(status, 0) << machine->log();
    // A single matching line shows the shutdown is reported once, even though further requests
    // keep arriving during it.
    EXPECT_EQ(e2e::linesWith(machine->log(), "ERROR Closing connection: Service shutdown detected, shutting down..").size(),
              1u)
        << machine->log();
}

// Before authentication as well: whole values half a second apart, a stop
// after the first, and the agent ends the exchange before it sends its key.
TEST_F(ProtocolE2e, AStopEndsAHandshakeWhoseServerSendsOneValueAtATime) {
    // The handshake is driven by hand, one value at a time, so that the stop arrives partway
    // through the server's side of the exchange.
    allowServer();
    start();
    auto c = connect();
    // The agent speaks first with its version. That has to be consumed before the server's values
    // are sent.
    c->handshake().readVersion();
    const Bytes key = serverKeys().publicPem();
    // The server's handshake, split into seven separately sent values: version code and version,
    // parameter code and a zero parameter, then public key code, key length and key text.
    const std::vector<Bytes> values = {
        Writer().u32(peer::PROT_VERSION).bytes(),
        Writer().u32(peer::kProtocolVersion).bytes(),
        Writer().u32(peer::PROT_SERVER_PARAMETER).bytes(),
        Writer().u32(0).bytes(),
        Writer().u32(peer::PROT_PUBLIC_KEY).bytes(),
        Writer().u32(static_cast<std::uint32_t>(key.size())).bytes(),
        key,
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // sendUntilClosed wraps each send, because the agent may close the connection before all
        // seven values have gone out.
        peer::sendUntilClosed([&] { c->connection().send(values[i]); });
        // The stop comes right after the first value, so the remaining values trickle in while the
        // agent is already shutting down.
        if (i == 0) agent->signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The agent may still send its own parameter, a code followed by a u32, and the public key
    // request. Both are skipped, and the first other code must be PROT_ERROR.
    for (;;) {
        const std::uint32_t code = c->connection().readCode();
        if (code == peer::PROT_SERVER_PARAMETER) {
            c->connection().readU32();
        } else if (code != peer::PROT_GET_PUBLIC_KEY) {
            EXPECT_EQ(code, peer::PROT_ERROR) << describe(c->connection());
            break;
        }
    }
    ASSERT_FALSE(c->connection().records().empty());
    // The last record the server sees is the shutdown reason, sent before the agent's public key
    // is ever sent.
    EXPECT_EQ(c->connection().records().back().text, "Closing connection: Service shutdown detected, shutting down..");
    // The agent must then exit on its own with status 0 within 15 seconds.
    EXPECT_EQ(agent->wait(std::chrono::seconds(15)), 0) << machine->log();
}

// Two ways a server can end a session between requests, each on its own session: sending
// PROT_ERROR, or half-closing its sending side so the agent's read finds end of stream.
TEST_F(ProtocolE2e, ServerErrorOrHangUpBetweenRequestsEndsTheConnection) {
    allowServer();
    start();
    auto failed = session();
    failed->connection().sendCode(peer::PROT_ERROR);
    // A plain PROT_ERROR code between requests is the server reporting an error, and the agent
    // answers with its own closing error.
    expectClosingError(failed->connection(), "Remote host has reported an error and closed the connection.");

    auto quiet = session();
    quiet->connection().shutdownSend();
    // The expected text stops at the opening parenthesis, so whatever the agent writes after it is
    // not compared.
    expectClosingError(quiet->connection(), "Remote host unexpectedly closed connection after trying to read for (");
}

// Three handshakes. The first sends the version value 0x0001001F, which the agent refuses as
// incompatible. The second sends a parameter code where the version code belongs. The third sends
// the version value 0x00010021, which is accepted.
TEST_F(ProtocolE2e, RefusesAnOlderProtocolVersion) {
    allowServer();
    start();
    {
        auto c = connect();
        c->handshake().readVersion();
        c->handshake().sendVersion(0x0001001F);
        expectClosingError(c->connection(),
                           "Vesk Server protocol version is incompatible. The Vesk Server will need to be "
                           "upgraded to the latest version.");
    }
    {
        auto c = connect();
        c->handshake().readVersion();
        // PROT_SERVER_PARAMETER is sent where PROT_VERSION is expected, with the right version
        // value after it. The agent rejects it on the code, not the value.
        c->connection().send(Writer().u32(peer::PROT_SERVER_PARAMETER).u32(peer::kProtocolVersion));
        expectClosingError(c->connection(), "Protocol version mismatch");
    }
    auto c = connect();
    peer::HandshakeOptions newer;
    newer.version = 0x00010021;
    // HandshakeOptions.version replaces the protocol version this helper sends, so only the
    // version differs from a normal handshake.
    EXPECT_EQ(c->authenticate(newer), peer::HandshakeOutcome::SessionUp) << describe(c->connection());
}

// Only files inside the two allow directories count. A stranger's key written straight into the
// config directory does not let it in, but the same key in the backup allow directory does.
TEST_F(ProtocolE2e, RejectsAServerWhoseKeyIsInNeitherAllowDirectory) {
    allowServer();
    // The stranger's key is written into the config directory itself, under a name that is not an
    // allow directory. The agent must not treat it as an allow file.
    strangerKeys().writeAllowFile(configDir().string(), "not-an-allow-dir");
    // A file that holds no key in the server allow directory. The scan meets it while looking for
    // the stranger's key and logs it, without that ending the refusal.
    std::ofstream(serverAllowDir() / "garbage") << "not a key\n";
    start();
    auto c = connect(strangerKeys());
    EXPECT_EQ(c->authenticate(), peer::HandshakeOutcome::Rejected);
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN,
                         "Rejecting backup server (127.0.0.1) since its public key is not in our allow list"))
        << describe(c->connection());
    // A refused server gets only the warning record and then the close, without PROT_ERROR.
    c->connection().expectClosed();  // no PROT_ERROR after a refusal
    // Only the agent's own log names the unreadable allow file. The refused server is never shown
    // that line.
    EXPECT_TRUE(machine->waitForLog("error reading RSA public key ("));

    // A key from the backup allow directory passes as well.
    strangerKeys().writeAllowFile(backupAllowDir().string(), "10.1.1.1");
    EXPECT_EQ(connect(strangerKeys())->authenticate(), peer::HandshakeOutcome::SessionUp);
}

// The peak resident set of a process, in KiB.
long peakResidentKiB(pid_t pid) {
    // Linux-only. It reads the process's status file from /proc.
    const std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    // std::stol skips the whitespace after "VmHWM:" and stops at the unit, so a line "VmHWM:\t
    // 5120 kB" gives 5120. It returns -1 when the field is missing.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Unknown keys against an allow file far above what one may hold, and a link
// to it: the agent reads neither, its memory stays as it was, and each
// refusal is written at most once a second.
TEST_F(ProtocolE2e, AnAllowFileAboveTheBoundIsNeverRead) {
    // The allow directory holds one real allowed server plus an oversized file and a symlink to
    // it. Strangers make the agent scan all of them.
    allowServer();
    const fs::path big = serverAllowDir() / "big";
    // The file starts with the allowed server's key text, which is not the key the stranger
    // brings. That way only reading the whole file could change the outcome.
    std::ofstream(big, std::ios::binary) << serverKeys().publicPem();  // not the key that comes
    // resize_file pads it to 20 << 20 = 20,971,520 bytes (20 MiB), well above any allow-file
    // bound.
    fs::resize_file(big, 20 << 20);
    fs::create_symlink(big, serverAllowDir() / "link");
    e2e::keepLittleFreedMemory();
    start();
    // One finished session first, so the agent has already made its keys and reached a settled
    // memory level before the baseline is read.
    session()->session().finish();
    const long before = peakResidentKiB(agent->pid());

    // Twenty refused strangers in a row, which is enough to show growth if either large file were
    // read on each connection.
    constexpr int connections = 20;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        auto c = connect(strangerKeys());
        EXPECT_EQ(c->authenticate(), peer::HandshakeOutcome::Rejected);
        // The unreadable file's name is logged locally but never sent to a server that has not
        // proved its key.
        EXPECT_FALSE(received(c->connection(), peer::PROT_LOG_WARN, "error reading RSA public key (link)"));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // VmHWM is in KiB, so 16 * 1024 allows at most 16 MiB of growth. That is less than the 20 MiB
    // the file would need if it were read into memory.
    EXPECT_LT(peakResidentKiB(agent->pid()) - before, 16 * 1024);
    for (const char* name : {"big", "link"}) {
        // Two leading spaces and a trailing parenthesis pin the exact log line, so a longer file
        // name such as "biggest" cannot match.
        const std::string line = "  WARN error reading RSA public key (" + std::string(name) + ")";
        std::size_t written = 0;
        for (const std::string& logged : e2e::linesWith(machine->log(), line))
            written += logged.size() >= line.size() && logged.compare(logged.size() - line.size(), line.size(), line) == 0;
        EXPECT_GE(written, 1u) << name;
        // Refusals are logged at most once a second. Two extra lines allow for partly elapsed
        // seconds at each end, so a 3-second run may log up to 5 lines per file.
        EXPECT_LE(written, static_cast<std::size_t>(seconds.count()) + 2) << name << "\n" << machine->log();
    }
}

// With IPAuthentication on, the server needs an allow file named after its address, and that file
// must hold its key.
TEST_F(ProtocolE2e, IpAuthenticationWantsAFileNamedByTheAddress) {
    // The right key, stored under a file named for another address, does not admit a server
    // connecting from 127.0.0.1.
    addConfig("IPAuthentication = true");
    serverKeys().writeAllowFile(serverAllowDir().string(), "10.9.9.9");  // right key, wrong name
    start();
    {
        auto c = connect();
        EXPECT_EQ(c->authenticate(), peer::HandshakeOutcome::Rejected);
        EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN,
                             "Rejecting backup server (127.0.0.1) since it is not in our allow list"))
            << describe(c->connection());
        // The agent version is still 0, which shows the agent refused before sending its side of
        // the exchange.
        EXPECT_EQ(c->handshake().agentVersion(), 0u);  // refused before the exchange
        c->connection().expectClosed();
    }
    // The same key under the connecting address, this time in the backup allow directory, is
    // enough for IP authentication.
    serverKeys().writeAllowFile(backupAllowDir().string(), "127.0.0.1");
    EXPECT_EQ(connect()->authenticate(), peer::HandshakeOutcome::SessionUp);

    auto other = connect(strangerKeys());  // the address file holds another key
    EXPECT_EQ(other->authenticate(), peer::HandshakeOutcome::Rejected);
    EXPECT_TRUE(received(other->connection(), peer::PROT_LOG_WARN, "since its public key is not in our allow list"));
}

// A server that only wants the keys exchanged says host init complete instead of proceed. The
// agent then closes without an error and logs completion.
TEST_F(ProtocolE2e, HostInitCompleteEndsQuietlyAfterTheKeys) {
    allowServer();
    start();
    auto c = connect();
    peer::HandshakeOptions keysOnly;
    keysOnly.hostInitOnly = true;
    EXPECT_EQ(c->authenticate(keysOnly), peer::HandshakeOutcome::HostInitComplete);
    c->connection().expectClosed();
    EXPECT_TRUE(machine->waitForLog("Host initialization complete"));
}

// The server answers the agent's challenge by wrapping a freshly generated session key under the
// agent's public key. The agent rejects it and closes with an error.
TEST_F(ProtocolE2e, AWrongKeyInTheAuthResponseFails) {
    allowServer();
    start();
    auto c = connect();
    auto& h = c->handshake();
    ASSERT_TRUE(h.exchangeKeys());
    h.sendProceed();
    h.readChallenge();
    // The blob is well formed for the agent's key but carries a different session key than the one
    // the exchange set up.
    h.sendResponse(peer::SessionKey::random().wrap(h.agentKey()));
    EXPECT_FALSE(h.readAuthResult());
    expectClosingError(c->connection(), "Server authentication failed");
}

// Every byte the agent sends until it closes the connection.
Bytes rawUntilClosed(peer::Connection& c) {
    Bytes out;
    try {
        // Each byte is appended only after a successful one-byte read. The first exception,
        // whether at close or on a failed read, ends the loop.
        for (char byte;; out.push_back(byte)) c.readInto(&byte, 1);
    } catch (const std::exception&) {
    }
    return out;
}

// However the answer to the agent's challenge is wrong, the agent answers
// with the same bytes: nothing tells bad padding from a bad layout, a bad
// digest or another key.
TEST_F(ProtocolE2e, EveryWrongAuthResponseGetsTheSameAnswer) {
    // Each case sends a differently malformed response to the agent's challenge. Every one must
    // draw byte-for-byte the same reply.
    allowServer();
    start();
    makeKeys();
    using Blob = std::function<Bytes(const peer::Handshake&)>;
    // rsaEncrypt pads correctly for the agent's key, so these cases get past the padding and fail
    // on what is inside.
    const auto wellPadded = [](const peer::Handshake& h, const Bytes& plain) { return peer::rsaEncrypt(h.agentKey(), plain); };
    const struct Case {
        const char* name;
        Blob blob;
    } cases[] = {
        {"random bytes of the modulus' length", [](const peer::Handshake&) { return peer::randomBytes(128); }},
        {"a well-padded blob two bytes too long",
         [&](const peer::Handshake& h) { return wellPadded(h, h.sessionKey().blobPlaintext() + Bytes("zz")); }},
        {"a well-padded blob without its digest",
         [&](const peer::Handshake& h) {
             const Bytes plain = h.sessionKey().blobPlaintext();
             // Drops the last 20 bytes of the plaintext, which, as the case name says, are its
             // digest.
             return wellPadded(h, plain.substr(0, plain.size() - 20));
         }},
        {"a well-padded key with a wrong digest",
         [&](const peer::Handshake& h) {
             Bytes plain = h.sessionKey().blobPlaintext();
             // Flipping the low bit of the final byte changes only the digest and leaves the key
             // bytes intact.
             plain.back() ^= 1;
             return wellPadded(h, plain);
         }},
        {"a well-padded wrap of another key",
         [](const peer::Handshake& h) { return peer::SessionKey::random().wrap(h.agentKey()); }},
    };
    // The exact bytes each case must get back: the auth failed code, one error log record with the
    // generic text, then PROT_ERROR. Nothing in them separates one cause from another.
    const Bytes expected = Writer()
                               .u32(peer::PROT_AUTH_FAILED)
                               .u32(peer::PROT_LOG_ERROR)
                               .str("Closing connection: Server authentication failed")
                               .u32(peer::PROT_ERROR)
                               .bytes();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connect();
        auto& h = c->handshake();
        ASSERT_TRUE(h.exchangeKeys());
        h.sendProceed();
        h.readChallenge();
        h.sendResponse(k.blob(h));
        // Raw comparison, so any extra record or detail, even in a single case, would fail the
        // test.
        EXPECT_EQ(rawUntilClosed(c->connection()), expected);
    }
    // The agent's own log carries the same text followed by details in parentheses that the server
    // never sees.
    EXPECT_TRUE(machine->waitForLog("Closing connection: Server authentication failed ("));
}

// Before its proof a server is shown no path, file name or source location:
// not the rewritten public key's path, not the name of an allow file that
// holds no key, not where a protocol error was raised. The agent's log has
// them; a server that proves its key gets the lines it missed.
TEST_F(ProtocolE2e, AServerThatHasNotProvedItsKeyIsShownNothingOfTheAgent) {
    // Covers the key file rewrite, an allow file that holds no key, and a protocol error's
    // location. Each is logged locally and withheld from a server that has not yet proved its key.
    allowServer();
    start();
    makeKeys();
    // Replacing the agent's public key file with another key makes the agent rewrite it on the
    // next handshake and log the path it writes.
    std::ofstream(configDir() / "rsa_public.key", std::ios::trunc) << strangerKeys().publicPem();
    std::ofstream(serverAllowDir() / "10.7.7.7") << "not a key\n";

    auto c = connect();
    ASSERT_TRUE(c->handshake().exchangeKeys());
    // After the key exchange the server must send proceed or host init complete. AUTH_OK is
    // neither, so the agent raises a protocol error.
    c->connection().sendCode(peer::PROT_AUTH_OK);  // neither proceed nor host init complete
    // The whole reply is one generic error record and PROT_ERROR, without the source location the
    // agent logs.
    EXPECT_EQ(rawUntilClosed(c->connection()),
              Writer().u32(peer::PROT_LOG_ERROR).str("Closing connection: Protocol error").u32(peer::PROT_ERROR).bytes());
    // Records parsed during exchangeKeys are also empty, so the rewrite warning with its path was
    // held back as well.
    EXPECT_TRUE(c->connection().records().empty()) << describe(c->connection());
    EXPECT_TRUE(machine->waitForLog("rewriting RSA public key (" + (configDir() / "rsa_public.key").string()));
    EXPECT_TRUE(machine->waitForLog("Closing connection: Protocol error (int Net::ServerSocket::authenticate("));

    // A stranger refused for its key is shown the refusal alone, though the
    // scan met the allow file that holds no key.
    auto stranger = connect(strangerKeys());
    EXPECT_EQ(stranger->authenticate(), peer::HandshakeOutcome::Rejected);
    EXPECT_EQ(stranger->connection().records(),
              (std::vector<peer::LogRecord>{
                  {peer::PROT_LOG_WARN, "Rejecting backup server (127.0.0.1) since its public key is not in our allow list"}}));
    EXPECT_TRUE(machine->waitForLog("error reading RSA public key (10.7.7.7)"));

    // Withheld lines reach a server once it has proved its key.
    std::ofstream(configDir() / "rsa_public.key", std::ios::trunc) << strangerKeys().publicPem();
    // session() completes mutual authentication, after which the agent sends the lines it withheld
    // earlier.
    auto proven = session();
    EXPECT_TRUE(received(proven->connection(), peer::PROT_LOG_WARN, "rewriting RSA public key (")) << describe(proven->connection());
}

// A server that breaks the exchange at one step: each step's own text.
TEST_F(ProtocolE2e, HandshakeFailuresEndTheConnectionWithTheirTexts) {
    // Each case breaks the handshake at a different step. The agent's closing error names that
    // step.
    allowServer();
    start();
    using Steps = std::function<void(peer::Handshake&, peer::Connection&)>;
    // Brings the handshake up to the agent's public key request, so a case can send something else
    // in place of the key.
    const auto upToKeyRequest = [](peer::Handshake& h) {
        h.readVersion();
        h.sendVersion();
        h.readParameter();
        h.sendParameter();
        h.readKeyRequest();
    };
    // Carries the handshake through the key exchange and the proceed, to the point where the
    // agent's challenge has been read.
    const auto upToChallenge = [](peer::Handshake& h) {
        ASSERT_TRUE(h.exchangeKeys());
        h.sendProceed();
        h.readChallenge();
    };
    struct Case {
        const char* name;
        Steps steps;
        std::string error;
    } cases[] = {
        {"server parameter missing",
         [](peer::Handshake& h, peer::Connection& c) {
             h.readVersion();
             h.sendVersion();
             h.readParameter();
             // Sends the PROT_VERSION code where the server parameter code is expected. The
             // expected text shows both codes in hex.
             c.send(Writer().u32(peer::PROT_VERSION).u32(0));
         },
         "Protocol error.  Expected (0xe1e7e610) but received (0xe1e7e607)"},
        {"PROT_ERROR instead of the public key",
         [&](peer::Handshake& h, peer::Connection& c) {
             upToKeyRequest(h);
             // PROT_ERROR in place of the server's public key. The agent reports it with its
             // recovery-mode text.
             c.sendCode(peer::PROT_ERROR);
         },
         "host is not sending further requests because we are in recovery mode"},
        {"another code instead of the public key",
         [&](peer::Handshake& h, peer::Connection& c) {
             upToKeyRequest(h);
             // A code that does not belong in place of the public key, with a string after it.
             c.send(Writer().u32(peer::PROT_AUTH_OK).str("x"));
         },
         "unexpected response while reading public key from host"},
        {"a public key that does not parse",
         [&](peer::Handshake& h, peer::Connection&) {
             upToKeyRequest(h);
             // A PEM frame around text that does not parse as a key.
             h.sendPublicKey("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
         },
         "error reading server public key"},
        {"an empty public key",
         [&](peer::Handshake& h, peer::Connection&) {
             upToKeyRequest(h);
             // An empty key string is refused with the same text as a malformed key.
             h.sendPublicKey("");
         },
         "error reading server public key"},
        {"neither proceed nor host init complete",
         [](peer::Handshake& h, peer::Connection& c) {
             ASSERT_TRUE(h.exchangeKeys());
             c.sendCode(peer::PROT_AUTH_OK);
         },
         "Protocol error"},
        {"PROT_ERROR instead of proceeding",
         [](peer::Handshake& h, peer::Connection& c) {
             ASSERT_TRUE(h.exchangeKeys());
             c.sendCode(peer::PROT_ERROR);
         },
         "Remote host has reported an error and closed the connection."},
        {"another code instead of the auth response",
         [&](peer::Handshake& h, peer::Connection& c) {
             upToChallenge(h);
             // Sends the challenge code, with a valid wrapped blob, where the server's auth
             // response is expected. The code alone makes it a protocol error.
             c.send(Writer().u32(peer::PROT_AUTH_CHALLENGE).str(h.sessionKey().wrap(h.agentKey())));
         },
         "Protocol error instead of auth response"},
        {"another code instead of the server's challenge",
         [&](peer::Handshake& h, peer::Connection& c) {
             upToChallenge(h);
             // By this point the agent has accepted the server's response, so the server counts as
             // proven when it then breaks the exchange.
             h.sendResponse();
             ASSERT_TRUE(h.readAuthResult());
             // The response code arrives where the server's own challenge to the agent should be.
             c.send(Writer().u32(peer::PROT_AUTH_RESPONSE).str("x"));
         },
         "Protocol error instead of auth challenge"},
        {"the server rejects the agent's answer",
         [&](peer::Handshake& h, peer::Connection& c) {
             upToChallenge(h);
             h.sendResponse();
             ASSERT_TRUE(h.readAuthResult());
             // Both challenges are answered, and then the server refuses the agent anyway.
             h.sendChallenge();
             ASSERT_TRUE(h.readChallengeResponse());
             c.sendCode(peer::PROT_AUTH_FAILED);
         },
         "Authentication was rejected by remote server"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connect();
        // Each case gets a fresh connection, so a failed case does not disturb the next one.
        k.steps(c->handshake(), c->connection());
        // Once the server has proved its key the text is followed by its
        // location; before, it is the text alone.
        const bool proven = k.error.rfind("Authentication was rejected", 0) == 0 ||
                            k.error.rfind("Protocol error instead of auth challenge", 0) == 0;
        // Only the last two cases fail after the server has proved its key. Those texts carry a
        // location after " (". The rest must match the closing record exactly.
        if (proven) {
            expectClosingError(c->connection(), k.error + " (");
        } else {
            EXPECT_EQ(peer::PROT_ERROR, c->connection().readCode());
            ASSERT_FALSE(c->connection().records().empty());
            EXPECT_EQ(c->connection().records().back(), (peer::LogRecord{peer::PROT_LOG_ERROR, "Closing connection: " + k.error}));
        }
    }
}

// Started with -r, the agent runs in recovery mode. The handshake skips the agent's challenge, and
// the agent says it takes the server's key from the server.
TEST_F(ProtocolE2e, RecoveryModeSkipsTheAgentsChallenge) {
    allowServer();
    start({"-r"});
    auto c = connect();
    ASSERT_EQ(c->authenticate(), peer::HandshakeOutcome::SessionUp) << describe(c->connection());
    EXPECT_TRUE(c->handshake().recovery());
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_INFO, "In recovery mode: retrieving public key from server"));
    EXPECT_EQ(peer::echo(c->session()), peer::PROT_ECHO_REPLY);
}

// Each case sends one ciphertext in an established session. A damaged envelope always ends the
// connection, each with its own text.
TEST_F(ProtocolE2e, DamagedEnvelopesEndTheConnection) {
    allowServer();
    start();
    struct Case {
        const char* name;
        std::function<Bytes(const peer::Envelope&)> ciphertext;
        const char* error;
    } cases[] = {
        {"payload altered after its digest",
         [](const peer::Envelope& e) {
             Bytes plain = peer::Envelope::plaintext(Writer().u32(peer::PROT_ECHO).bytes());
             // Plaintext byte 0 to 3 is the length field, as the next case shows. Byte 4, the
             // first payload byte, is flipped after the digest was computed.
             plain[4] ^= 1;
             return e.encrypt(plain);
         },
         "encrypted message from host invalid, failed sha1 checksum"},
        {"length field that does not fit",
         [](const peer::Envelope& e) {
             Bytes plain = peer::Envelope::plaintext(Writer().u32(peer::PROT_ECHO).bytes());
             // Overwrites the 4-byte length field with 10, a length that does not match the
             // plaintext it frames.
             plain.replace(0, 4, Writer().u32(10).bytes());
             return e.encrypt(plain);
         },
         "received invalid encrypted message from host: embedded message length (10) not valid"},
        {"not whole blocks", [](const peer::Envelope& e) { return e.seal(Writer().u32(peer::PROT_ECHO).bytes()) + "x"; },
         "final cipher error while decrypting protocol message"},
        {"empty payload", [](const peer::Envelope& e) { return e.seal(""); },
         "Buffer underrun when attempting to read (4) bytes from encrypted message buffer"},
        {"unknown request code", [](const peer::Envelope& e) { return e.seal(Writer().u32(0x12345678).bytes()); },
         "Protocol error.  Unrecognized encrypted request code (0x12345678)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = session();
        // sendCiphertext sends the bytes as given, so the damage reaches the agent unchanged.
        c->session().sendCiphertext(k.ciphertext(c->session().envelope()));
        expectClosingError(c->connection(), k.error);
    }
}

// Server information is taken in without any reply. An unknown info code, or finishing in the
// middle of an info request, ends the session with an error.
TEST_F(ProtocolE2e, ServerInformationIsReadWithoutReply) {
    allowServer();
    start();
    auto c = session();
    peer::serverInfo(c->session(), {});
    peer::serverInfo(c->session(), {{peer::PROT_SERVER_INFO_STRING1, "server one"},
                                    {peer::PROT_SERVER_INFO_STRING2, "2.x"}});
    // The echo reply is the first thing read back, which shows that neither server info request
    // was answered.
    EXPECT_EQ(peer::echo(c->session()), peer::PROT_ECHO_REPLY);  // nothing was answered before

    auto bad = session();
    // PROT_SERVER_INFO followed, in a separate envelope, by an unknown info code. The expected
    // text is spelled exactly as the agent writes it.
    bad->session().send(Writer().u32(peer::PROT_SERVER_INFO));
    bad->session().send(Writer().u32(0x12345678));
    expectClosingError(bad->connection(), "Uknown server info code (0x12345678)");

    auto finished = session();
    finished->session().send(Writer().u32(peer::PROT_SERVER_INFO));
    finished->session().finish();
    expectClosingError(finished->connection(),
                       "Remote host has unexpectedly reported it is finished and closed the connection.");
}

// The key hand-over returns the files exactly as stored. A deleted backup key comes back empty for
// the rest of the session and is remade at the next handshake.
TEST_F(ProtocolE2e, KeyHandOverSendsTheKeyFiles) {
    allowServer();
    start();
    auto c = session();
    peer::AgentKeys keys = peer::getKeys(c->session());
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_INFO, "Sending requested encryption keys to host"));
    EXPECT_EQ(keys.privateKeyPem, e2e::readFile(configDir() / "rsa.key"));
    EXPECT_EQ(keys.backupKeyFile, e2e::readFile(configDir() / "backup.key"));
    // The backup key file is expected to be exactly 134 bytes.
    ASSERT_EQ(keys.backupKeyFile.size(), 134u);
    // The backup key unwraps with the handed-over private key into a 16-byte key and an 8-byte IV.
    peer::SessionKey backup = peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
    EXPECT_EQ(backup.key.size(), 16u);
    EXPECT_EQ(backup.iv.size(), 8u);

    fs::remove(configDir() / "backup.key");
    // The same session asked again after backup.key is deleted. The file is not remade
    // mid-session, so an empty string comes back.
    keys = peer::getKeys(c->session());
    EXPECT_EQ(keys.privateKeyPem, e2e::readFile(configDir() / "rsa.key"));
    EXPECT_EQ(keys.backupKeyFile, "");

    // The next handshake makes a new backup key for the same RSA key.
    auto next = session();
    EXPECT_TRUE(received(next->connection(), peer::PROT_LOG_WARN, "generating new backup key!"));
    EXPECT_FALSE(received(next->connection(), peer::PROT_LOG_WARN, "generating new RSA private key!"));
    keys = peer::getKeys(next->session());
    EXPECT_EQ(keys.privateKeyPem, e2e::readFile(configDir() / "rsa.key"));
    // The remade backup key differs from the first one, while the RSA key stays the same.
    EXPECT_NE(peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile), backup);
    // A further session gets no log records at all, so no key was missing any more.
    EXPECT_TRUE(session()->connection().records().empty());  // nothing left to create
}

// rsa.key deleted while the agent runs: the next session is served with a
// new pair and a new backup key, and the old backup key stays beside them.
TEST_F(ProtocolE2e, ANewRsaKeyBringsANewBackupKeyAndKeepsTheOldOneAside) {
    // Deleting rsa.key makes the agent create a new pair and a new backup key, and set the old
    // backup key aside. Putting the old rsa.key back swaps the two backup keys again.
    allowServer();
    start();
    const peer::AgentKeys oldKeys = peer::getKeys(session()->session());
    const Bytes old = oldKeys.backupKeyFile;
    ASSERT_EQ(old.size(), 134u);
    fs::remove(configDir() / "rsa.key");

    auto next = session();
    // The aside file's name has a suffix after this prefix, so the check stops at "old-".
    const std::string keptAs = "does not unwrap with the new RSA private key: kept as " +
                               (configDir() / "backup.key.old-").string();
    for (const std::string& line : {std::string("generating new RSA private key!"), keptAs,
                                    std::string("generating new backup key!")})
        EXPECT_TRUE(received(next->connection(), peer::PROT_LOG_WARN, line)) << describe(next->connection());
    const peer::AgentKeys keys = peer::getKeys(next->session());
    EXPECT_EQ(keys.backupKeyFile, e2e::readFile(configDir() / "backup.key"));
    EXPECT_EQ(peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile).key.size(), 16u);
    std::vector<fs::path> aside;
    // Exactly one file in the config directory starts with "backup.key.old-", and it holds the
    // first backup key unchanged.
    for (const auto& entry : fs::directory_iterator(configDir()))
        if (entry.path().filename().string().rfind("backup.key.old-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(e2e::readFile(aside[0]), old);
    EXPECT_EQ(peer::echo(next->session()), peer::PROT_ECHO_REPLY);
    // The session after that gets no records, so nothing was still pending creation.
    EXPECT_TRUE(session()->connection().records().empty());  // nothing left to make

    // The old rsa.key put back: its backup key, kept aside, is put back too,
    // and the next session is served with the old keys.
    std::ofstream(configDir() / "rsa.key", std::ios::binary | std::ios::trunc) << oldKeys.privateKeyPem;
    // The agent finds the aside backup key that unwraps with the restored RSA key and moves it
    // back in place.
    auto restored = session();
    EXPECT_TRUE(machine->waitForLog("unwraps with the RSA private key: put back as " +
                                    (configDir() / "backup.key").string()));
    const peer::AgentKeys again = peer::getKeys(restored->session());
    EXPECT_EQ(again.privateKeyPem, oldKeys.privateKeyPem);
    EXPECT_EQ(again.backupKeyFile, old);
    // The same aside path now holds the second pair's backup key, so the two backup keys traded
    // places.
    EXPECT_EQ(e2e::readFile(aside[0]), keys.backupKeyFile);
    EXPECT_EQ(peer::echo(restored->session()), peer::PROT_ECHO_REPLY);
}

// Each of the three key files in turn is replaced with a directory. The handshake fails on the
// read error, no file is replaced, and the original is restored before the next one.
TEST_F(ProtocolE2e, AKeyFileThatCannotBeReadEndsTheConnectionAndNoKeyIsReplaced) {
    allowServer();
    start();
    // This first session makes the three key files that are taken apart below.
    session();  // makes the three key files
    const std::vector<fs::path> keyFiles = {configDir() / "rsa.key", configDir() / "rsa_public.key",
                                            configDir() / "backup.key"};
    std::vector<Bytes> kept;
    for (const auto& file : keyFiles) kept.push_back(e2e::readFile(file));
    for (std::size_t i = 0; i < keyFiles.size(); ++i) {
        const fs::path& file = keyFiles[i];
        SCOPED_TRACE(file.filename().string());
        fs::remove(file);
        fs::create_directory(file);
        auto c = connect();
        // The agent closes the connection during the handshake, so authenticate throws instead of
        // returning an outcome.
        EXPECT_THROW(c->authenticate(), std::exception);
        // The server, which has not proved its key, is not shown the agent's path.
        EXPECT_TRUE(c->connection().records().empty()) << describe(c->connection());
        // The agent's log holds the path and the system error text. The server gets neither.
        EXPECT_TRUE(machine->waitForLog("Closing connection: failed to read (" + file.string() +
                                        ") (336): An operation is not supported on a directory."));
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << kept[i];
    }
    // Each file is byte-identical to what it held before the loop, so no failed read led to a
    // replacement.
    for (std::size_t i = 0; i < keyFiles.size(); ++i) EXPECT_EQ(kept[i], e2e::readFile(keyFiles[i]));
    EXPECT_TRUE(session()->connection().records().empty());  // the same keys, nothing made
}

// A dangling link, a pipe and a link to /dev/zero as rsa.key: each
// connection ends at once on the file's error, no key is made for it, and a
// stop during a handshake on the pipe ends the agent on time.
TEST_F(ProtocolE2e, AnRsaKeyThatIsNoRegularFileIsRefusedAndNoKeyIsMadeForIt) {
    // rsa.key is replaced by three kinds of non-regular files. Three handshakes on each fail on
    // the file's error, and no key is made to replace it.
    allowServer();
    start();
    makeKeys();
    const fs::path rsa = configDir() / "rsa.key";
    const Bytes backupKept = e2e::readFile(configDir() / "backup.key");
    const struct {
        const char* name;
        std::function<void()> make;
        const char* error;
    } cases[] = {
        {"dangling link", [&] { fs::create_symlink(configDir() / "gone", rsa); }, "failed to open ("},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", rsa); }, "failed to read ("},
        {"pipe", [&] { ASSERT_EQ(0, ::mkfifo(rsa.c_str(), 0600)); }, "failed to read ("},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(rsa);
        k.make();
        // Three connections per case show that the refusal repeats and nothing is generated on a
        // later try.
        for (int i = 0; i < 3; ++i) EXPECT_THROW(connect()->authenticate(), std::exception);
        EXPECT_TRUE(machine->waitForLog("Closing connection: " + std::string(k.error) + rsa.string()));
    }
    // Only the first session made keys.
    EXPECT_EQ(1u, e2e::linesWith(machine->log(), "generating new RSA private key!").size()) << machine->log();
    // The backup key was neither rewritten nor set aside, since no ".old-" file appears anywhere
    // in the config directory.
    EXPECT_EQ(backupKept, e2e::readFile(configDir() / "backup.key"));
    for (const auto& entry : fs::directory_iterator(configDir()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".old-")) << entry.path();

    // The pipe is still rsa.key: a handshake meets it, then the stop comes.
    std::thread handshake([&] {
        try {
            // The exception is swallowed because the connection ends when the agent stops.
            connect()->authenticate();
        } catch (const std::exception&) {
        }
    });
    // The 200 ms pause lets the handshake reach the pipe before the stop is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    agent->signal(SIGTERM);
    // The agent must still exit with status 0 within 30 seconds while a handshake is stuck on the
    // pipe.
    EXPECT_EQ(0, agent->wait(std::chrono::seconds(30))) << machine->log();
    handshake.join();
}

// PROT_AUTH_SERVER_LIST replaces the whole backup allow directory. Refused lists leave it
// untouched. Bad entries are left out, with a log line for each kind of problem.
TEST_F(ProtocolE2e, AllowListReplacesTheBackupAllowDirectory) {
    allowServer();
    start();
    const Bytes keyA = serverKeys().publicPem();
    const Bytes keyB = strangerKeys().publicPem();
    // Three old files with placeholder contents. Any file the new list does not name must
    // disappear.
    for (const char* name : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) std::ofstream(backupAllowDir() / name) << "old";

    auto c = session();
    peer::setAllowList(c->session(), {{"10.0.0.1", keyA}, {"10.0.0.2", keyB}});
    EXPECT_EQ(backupAllowFiles(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(e2e::readFile(backupAllowDir() / "10.0.0.1"), keyA);
    EXPECT_EQ(e2e::readFile(backupAllowDir() / "10.0.0.2"), keyB);

    // Refused lists change nothing on disk.
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;
    } refused[] = {
        {"backslash in an address", peer::allowListPayload({{"10.0.0.9", keyA}, {"..\\x", keyA}}),
         "Invalid server allow IP (..\\x)"},
        {"slash in an address", peer::allowListPayload({{"../x", keyA}}), "Invalid server allow IP (../x)"},
        {"a line end in an address",
         peer::allowListPayload({{"10.0.0.9", keyA}, {"10.0.0.1\n2026-Dec-17 19:00:00 ERROR forged", keyA}}),
         "Invalid server allow IP (10.0.0.1<U+000A>2026-Dec-17 19:00:00 ERROR forged)"},
        {"an escape sequence in an address", peer::allowListPayload({{"10.0.0.1\x1b[2J\x7f", keyA}}),
         "Invalid server allow IP (10.0.0.1<U+001B>[2J<U+007F>)"},
        {"a C1 control in an address", peer::allowListPayload({{"10.0.0.1\xC2\x85x", keyA}}),
         "Invalid server allow IP (10.0.0.1<U+0085>x)"},
        {"a line separator in an address", peer::allowListPayload({{"10.0.0.1\xE2\x80\xA8x", keyA}}),
         "Invalid server allow IP (10.0.0.1<U+2028>x)"},
        {"a paragraph separator in an address", peer::allowListPayload({{"10.0.0.1\xE2\x80\xA9x", keyA}}),
         "Invalid server allow IP (10.0.0.1<U+2029>x)"},
        {"a byte after the end code", peer::allowListPayload({{"10.0.0.9", keyA}}) + "x",
         "Unexpected data at the end of server list request"},
        {"fewer entries than announced",
         Writer().u32(peer::PROT_AUTH_SERVER_LIST).u32(2).str("10.0.0.9").str(keyA).bytes(),
         "Buffer underrun when attempting to read (4) bytes from encrypted message buffer"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        auto r = session();
        r->session().send(k.payload);
        expectClosingError(r->connection(), k.error);
        EXPECT_EQ(backupAllowFiles(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
    }
    // No line of the log is the forged one.
    for (const std::string& line : e2e::linesWith(machine->log(), "ERROR forged"))
        EXPECT_NE(std::string::npos, line.find("Invalid server allow IP (10.0.0.1<U+000A>")) << line;

    // A file that cannot be written is logged and goes with the stale ones;
    // the others are written and the reply still comes.
    fs::create_directories(backupAllowDir() / "10.0.0.5");
    c->connection().takeRecords();
    peer::setAllowList(c->session(), {{"10.0.0.5", keyA}, {"10.0.0.6", keyB}});
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_ERROR,
                         "failed to write public key to dynamic backup allow directory file: " +
                             (backupAllowDir() / "10.0.0.5").string()))
        << describe(c->connection());
    EXPECT_EQ(backupAllowFiles(), (std::set<std::string>{"10.0.0.6"}));
    EXPECT_EQ(e2e::readFile(backupAllowDir() / "10.0.0.6"), keyB);

    // So does a key text larger than an allow file may hold.
    c->connection().takeRecords();
    // keyA plus 65,536 newline bytes is larger than the stated 65,536-byte bound. The warning
    // reports the exact total size.
    const Bytes oversized = keyA + Bytes(64 * 1024, '\n');
    peer::setAllowList(c->session(), {{"10.0.0.6", oversized}, {"10.0.0.7", keyB}});
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN,
                         "public key of 10.0.0.6 left out of the dynamic backup allow directory: " +
                             std::to_string(oversized.size()) + " bytes, more than the 65536 an allow file may hold"))
        << describe(c->connection());
    EXPECT_EQ(backupAllowFiles(), (std::set<std::string>{"10.0.0.7"}));
    EXPECT_EQ(e2e::readFile(backupAllowDir() / "10.0.0.7"), keyB);

    // And a text that is no public key: no older key stays under its address.
    c->connection().takeRecords();
    peer::setAllowList(c->session(), {{"10.0.0.7", Bytes(4096, 'x')}, {"10.0.0.8", keyA}});
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN,
                         "public key of 10.0.0.7 left out of the dynamic backup allow directory: "
                         "not an RSA public key"))
        << describe(c->connection());
    EXPECT_EQ(backupAllowFiles(), (std::set<std::string>{"10.0.0.8"}));

    // Entries past the bound are left out, with one line for all of them.
    c->connection().takeRecords();
    std::vector<peer::AllowEntry> many;
    for (int i = 0; i < 300; ++i) many.push_back({"10.0.1." + std::to_string(i), keyB});
    many.push_back({"10.0.1.0", keyA});  // too late to replace the first
    peer::setAllowList(c->session(), many);
    EXPECT_TRUE(received(c->connection(), peer::PROT_LOG_WARN,
                         "45 public keys left out of the dynamic backup allow directory: more than the 256 "
                         "servers it may hold"))
        << describe(c->connection());
    const std::set<std::string> written = backupAllowFiles();
    EXPECT_EQ(written.size(), 255u);
    EXPECT_EQ(written.count("10.0.1.255"), 1u);
    EXPECT_EQ(written.count("10.0.1.256"), 0u);
    EXPECT_EQ(written.count("10.0.1.0"), 0u);

    // An empty list empties the directory, and the session still answers an echo afterwards.
    peer::setAllowList(c->session(), {});
    EXPECT_TRUE(backupAllowFiles().empty());
    EXPECT_EQ(peer::echo(c->session()), peer::PROT_ECHO_REPLY);
}

TEST_F(ProtocolE2e, StatusPortReportsNoBackup) {
    // The status port does not need an allowed server. It only has to be listening once the agent
    // starts.
    start();
    ASSERT_TRUE(e2e::waitUntil([] { return e2e::listening(peer::kStatusPort); }));
    peer::StatusClient status;
    // With no backup running, every flag read is 0, and a second read shows the flag is sent
    // again.
    EXPECT_EQ(status.readFlag(), 0u);
    EXPECT_EQ(status.readFlag(), 0u);  // repeated at least once a second
}

}  // namespace
