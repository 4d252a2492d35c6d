// The agent process under load and abuse: many short connections, silent
// clients that announce huge strings, and a console pipe whose reader left.
// Counts and sizes are read from /proc and printed; the checks compare them
// with the idle agent, never with a clock.
#include "session_fixture.h"

#include "peer/connection.h"
#include "peer/requests.h"
#include "peer/status_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using e2e::Background;
using e2e::Figures;
using e2e::figuresOf;
using peer::Writer;

// A count from the environment (for long runs by hand), else `fallback`.
long countFrom(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atol(text) : fallback;
}

void connectAndClose(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::close(fd);
}

class AgentProcessE2e : public e2e::SessionTest {
 protected:
  // A sanitizer build keeps freed memory aside for a while; the agents started
  // here keep little, so that the resident set shows what the agent holds.
  void SetUp() override {
    e2e::keepLittleFreedMemory();
    SessionTest::SetUp();
  }
  // The idle agent: its start-up is over and the status port is up.
  Figures idle() {
    EXPECT_TRUE(e2e::waitUntil([] { return e2e::listening(peer::kStatusPort); }));
    const Figures f = figuresOf(agent->pid());
    std::cout << "idle: " << f << "\n";
    return f;
  }
  // Waits until the agent's figures are within `margin` of `base` again (its
  // connection threads have ended and been joined), for as long as a loaded
  // machine takes; the figures as they then stand.
  Figures settled(const Figures& base, const Figures& margin, const std::string& what) {
    const auto within = [&](const Figures& f) {
      return f.threads <= base.threads + margin.threads && f.mappings <= base.mappings + margin.mappings;
    };
    e2e::waitUntil([&] { return within(figuresOf(agent->pid())); }, std::chrono::minutes(3));
    const Figures f = figuresOf(agent->pid());
    std::cout << "after " << what << ": " << f << "\n";
    return f;
  }
};

// A thread that has ended but was never joined keeps its stack mapping, so
// the mappings show what the agent still holds. They are measured against
// the agent after a first round of connections (once what its first
// connections set up for good is there), and each later round brings many
// more connections than the margin: left unjoined, each round's threads
// would hold mappings far beyond it.
TEST_F(AgentProcessE2e, FinishedConnectionThreadsAreJoinedWhileTheAgentRuns) {
  allowServer();
  // A connection that the accept queue dropped may never see its client's
  // close: the network time-out then ends its thread.
  addConfig("Timeout = 5");
  start();
  const Figures idleFigures = idle();
  const long plain = countFrom("KESTRAD_E2E_CONNECTIONS", 500);
  const long sessions = countFrom("KESTRAD_E2E_SESSIONS", 50);
  const Figures margin{4, 128, 0};
  const auto round = [&] {
    for (long i = 0; i < plain; ++i) ASSERT_NO_FATAL_FAILURE(connectAndClose(machine->localPort()));
    for (long i = 0; i < sessions; ++i) ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  };
  const std::string each = std::to_string(plain) + " connect-close and " + std::to_string(sessions) +
                           " handshake-echo connections";
  ASSERT_NO_FATAL_FAILURE(round());
  // Once the first round's threads have ended, what it set up for good stays.
  const Figures base = settled(idleFigures, {margin.threads, 1L << 30, 0}, "a first round of " + each);
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(round());
    const Figures after = settled(base, margin, "round " + std::to_string(n) + " of " + each);
    ASSERT_LE(after.threads, base.threads + margin.threads);
    ASSERT_LE(after.mappings, base.mappings + margin.mappings);
    EXPECT_LE(after.residentKiB, base.residentKiB + 128 * 1024);
  }

  agent->signal(SIGTERM);
  EXPECT_EQ(0, agent->wait(std::chrono::seconds(60)));
}

TEST_F(AgentProcessE2e, SilentClientsAnnouncingHugeStringsBeforeAuthenticationHoldNoMemory) {
  allowServer();
  start();
  const Figures before = idle();
  // Up to the server's key, whose length announces 16 MiB; then silence.
  const peer::Bytes prefix = Writer()
                                 .u32(peer::PROT_VERSION)
                                 .u32(0x00010020)
                                 .u32(peer::PROT_SERVER_PARAMETER)
                                 .u32(0)
                                 .u32(peer::PROT_PUBLIC_KEY)
                                 .u32(16u << 20)
                                 .bytes();
  // In rounds of fewer than the places of connections waiting to
  // authenticate, so that none gives way to a newcomer of its own address.
  std::vector<std::unique_ptr<peer::Connection>> silent;
  for (int round = 0; round < 5; ++round) {
    const std::size_t first = silent.size();
    for (int i = 0; i < 40; ++i) {
      silent.push_back(std::make_unique<peer::Connection>("127.0.0.1", machine->localPort()));
      silent.back()->send(prefix);
    }
    for (std::size_t i = first; i < silent.size(); ++i) {
      auto& c = silent[i];
      while (c->readCode() != peer::PROT_ERROR) {
      }
      ASSERT_FALSE(c->records().empty());
      const std::string refused =
          "Closing connection: Protocol error.  String length (16777216) exceeds the limit (65536)";
      EXPECT_EQ(0u, c->records().back().text.rfind(refused, 0)) << c->records().back().text;
    }
  }
  const Figures after = figuresOf(agent->pid());
  std::cout << "200 silent clients, still connected: " << after << "\n";
  EXPECT_LE(after.residentKiB, before.residentKiB + 32 * 1024);
}

TEST_F(AgentProcessE2e, SilentEnvelopesTakeMemoryOnlyForWhatArrived) {
  allowServer();
  start();
  const Figures before = idle();
  std::vector<std::unique_ptr<peer::Client>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(session());
    silent.back()->connection().send(Writer().u32(peer::PROT_ENCRYPTED_MESSAGE).u32(60u << 20));
  }
  // Each session has read its envelope header and waits for 60 MiB.
  ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  const Figures after = figuresOf(agent->pid());
  std::cout << "8 sessions each announcing a 60 MiB envelope: " << after << "\n";
  EXPECT_LE(after.residentKiB, before.residentKiB + 64 * 1024);
}

TEST_F(AgentProcessE2e, AConsolePipeWhoseReaderLeftDoesNotEndTheAgent) {
  allowServer();
  const fs::path pipe = machine->dir() / "console";
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Not the fixture's agent: reading its output would wait on the pipe.
  Background console = machine->startConsole({}, pipe);
  ASSERT_TRUE(e2e::waitUntil([&] { return e2e::listening(machine->localPort()) || !console.running(); }));
  ::close(reader);

  // Every connection logs: each line now meets a pipe without a reader.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer::PROT_ECHO_REPLY, peer::echo(session()->session()));
  EXPECT_TRUE(console.running());
  console.signal(SIGTERM);
  EXPECT_EQ(0, console.wait(std::chrono::seconds(60)));
}

}  // namespace
