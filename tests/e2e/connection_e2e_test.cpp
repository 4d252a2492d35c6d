// Server connections through the real kestrad: a missing allow directory,
// announced envelope lengths, allow-list addresses, recovery mode with IP
// authentication, and the status port.
#include "session_fixture.h"

#include "peer/requests.h"
#include "peer/status_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using e2e::expectClosingError;
using e2e::serverKeys;
using peer::Bytes;
using peer::Writer;

using ConnectionE2e = e2e::SessionTest;

// A missing allow directory is the agent's own error: its lines name no
// peer, however many peers meet it, and come at most about once a second.
TEST_F(ConnectionE2e, AMissingAllowDirectoryEndsTheConnectionWithTheAgentsOwnError) {
  start();
  auto c = connect();
  EXPECT_THROW(c->authenticate(), std::exception);
  // The agent's log names the directory; the server, which has not proved
  // its key, is shown nothing of it.
  EXPECT_TRUE(c->connection().records().empty()) << describe(c->connection());
  ASSERT_TRUE(machine->waitForLog("Closing connection: ")) << machine->log();
  EXPECT_FALSE(e2e::linesWith(machine->log(), serverAllowDir().string()).empty()) << machine->log();

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_THROW(connect()->authenticate(), std::exception);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(machine->waitForLog("more lines about the agent's own files")) << machine->log();
  const std::vector<std::string> lines = e2e::linesWith(machine->log(), "server.allow");
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("127.0.0.1")) << line;
  // A whole line and a count of the others a second.
  EXPECT_LE(lines.size(), 2 * (static_cast<std::size_t>(seconds.count()) + 2)) << machine->log();
}

// A terminal linked into server.allow never becomes the agent's: its
// hang-up leaves the agent, a session leader as a service may be, serving.
TEST_F(ConnectionE2e, ATerminalInAnAllowDirectoryDoesNotEndTheAgentOnItsHangUp) {
  allowServer();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  // Held open here, so that the agent closing it does not let it go.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  fs::create_symlink(::ptsname(master), serverAllowDir() / "terminal");
  agent.emplace(machine->start({"/usr/bin/setsid", machine->program().string()}, machine->programDir()));
  ASSERT_TRUE(e2e::waitUntil([&] { return e2e::listening(machine->localPort()) || !agent->running(); }));
  ASSERT_TRUE(agent->running()) << agent->output();

  // A key in no allow file: the scan opens every one, the terminal too.
  EXPECT_EQ(peer::HandshakeOutcome::Rejected, connect(e2e::strangerKeys())->authenticate());
  EXPECT_TRUE(machine->waitForLog("error opening terminal for reading")) << machine->log();
  ::close(master);  // hangs the terminal up
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(terminal);
  EXPECT_TRUE(agent->running()) << "ended by signal " << agent->endingSignal();
  EXPECT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
}

TEST_F(ConnectionE2e, AnnouncedEnvelopeLengths) {
  allowServer();
  start();
  struct Case {
    const char* name;
    Bytes message;
    std::string error;
  } cases[] = {
      {"length not a multiple of 8", Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).u32(33).raw(Bytes(33, 'x')).bytes(),
       "final cipher error while decrypting protocol message"},
      {"length beyond the limit", Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).u32(0xFFFFFFF8).bytes(),
       "Protocol error.  Encrypted message length (4294967288) not valid"},
      {"zero length", Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).u32(0).bytes(),
       "final cipher error while decrypting protocol message"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = session();
    c->connection().send(k.message);
    expectClosingError(c->connection(), k.error);
  }
}

TEST_F(ConnectionE2e, AllowListAddressesThatNameNoFileInTheDirectoryAreRefused) {
  allowServer();
  start();
  const Bytes key = serverKeys().publicPem();
  std::ofstream(backupAllowDir() / "10.0.0.1") << "kept";
  for (const std::string& address : {std::string(), std::string("."), std::string(".."), std::string("10.0\0.1", 7)}) {
    SCOPED_TRACE(address);
    auto c = session();
    c->session().send(peer::allowListPayload({{"10.0.0.2", key}, {address, key}}));
    // An error text ends at a NUL byte.
    const std::string shown = address.substr(0, address.find('\0'));
    expectClosingError(c->connection(), "Invalid server allow IP (" + shown);
    EXPECT_EQ("kept", e2e::readFile(backupAllowDir() / "10.0.0.1"));
    EXPECT_FALSE(fs::exists(backupAllowDir() / "10.0.0.2"));
  }
  EXPECT_TRUE(fs::exists(machine->programDir() / "db"));
}

TEST_F(ConnectionE2e, RecoveryModeMakesNoAddressCheck) {
  addConfig("IPAuthentication = true");
  allowServer();  // a key file that no address names
  start({"-r"});
  EXPECT_EQ(peer::HandshakeOutcome::SessionUp, connect()->authenticate());
}

TEST_F(ConnectionE2e, StatusPortIsLocalAndAClientThatNeverReadsDoesNotHoldUpTheStop) {
  start();
  ASSERT_TRUE(e2e::waitUntil([] { return e2e::listening(peer::kStatusPort); }));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, e2e::listeningAddresses(peer::kStatusPort));
  peer::StatusClient reader;
  EXPECT_EQ(0u, reader.readFlag());
  peer::StatusClient idle;  // connected, never read
  agent->signal(SIGTERM);
  EXPECT_EQ(0, agent->wait(std::chrono::seconds(30))) << machine->log();
}

TEST_F(ConnectionE2e, WithoutItsStatusPortTheAgentServesOn) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;  // earlier status clients may have left the port in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer::kStatusPort);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(holder, 1));
  allowServer();
  start();
  EXPECT_TRUE(machine->waitForLog("ERROR Failed to bind to port (1159). Is the service already running?"))
      << machine->log();
  EXPECT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  ::close(holder);
}

// Servers that answer the agent's version with another code, 200 in a row:
// each still receives its ERROR record and PROT_ERROR, but the log file
// gains a line a second, the first of them whole, the rest counting the
// others at ERROR.
TEST_F(ConnectionE2e, AFloodOfProtocolErrorsWritesALineASecond) {
  start();
  constexpr int connections = 200;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    auto c = connect();
    c->handshake().readVersion();
    c->connection().send(Writer().u32(peer::PROT_SERVER_PARAMETER).u32(peer::kProtocolVersion));
    expectClosingError(c->connection(), "Protocol version mismatch");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::regex summary(R"( ERROR (\d+) more connections? waiting to authenticate (were|was) closed on (an error|errors) in )"
                           R"(the last second, (the latest )?from 127\.0\.0\.1 \(Closing connection: Protocol version )"
                           R"(mismatch)");
  std::size_t lines = 0;
  const auto counted = [&] {
    const auto written = e2e::linesWith(machine->log(), "Protocol version mismatch");
    lines = written.size();
    int count = 0;
    for (const std::string& line : written) {
      std::smatch match;
      count += std::regex_search(line, match, summary) ? std::stoi(match[1]) : 1;
    }
    return count;
  };
  EXPECT_TRUE(e2e::waitUntil([&] { return counted() == connections; }, std::chrono::seconds(10))) << machine->log();
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 3) << machine->log();
}

}  // namespace
