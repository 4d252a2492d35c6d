// A fixture for tests that talk to the real kestrad through the test backup
// server: a temporary machine, the allow directories, a started agent, and
// checks of what the agent sent.
#pragma once

#include "e2e_support.h"

#include "peer/client.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/requests.h"
#include "peer/server_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The key of the allowed test server, and one of a server nobody allowed.
inline const peer::ServerKeys& serverKeys() {
  static const peer::ServerKeys keys = peer::ServerKeys::generate();
  return keys;
}
inline const peer::ServerKeys& strangerKeys() {
  static const peer::ServerKeys keys = peer::ServerKeys::generate();
  return keys;
}

// The connection's log records, one a line.
inline std::string describe(const peer::Connection& c) {
  std::string out;
  for (const auto& r : c.records()) out += r.level() + " " + r.text + "\n";
  return out;
}

// True when some log record of the connection at `level` contains `text`.
inline bool received(const peer::Connection& c, std::uint32_t level, const std::string& text) {
  for (const auto& r : c.records())
    if (r.code == level && r.text.find(text) != std::string::npos) return true;
  return false;
}

// The agent ends the connection with PROT_ERROR right after an ERROR record
// "Closing connection: " + text, then closes it.
inline void expectClosingError(peer::Connection& c, const std::string& text) {
  EXPECT_EQ(peer::PROT_ERROR, c.readCode()) << describe(c);
  ASSERT_FALSE(c.records().empty());
  EXPECT_EQ(peer::PROT_LOG_ERROR, c.records().back().code);
  EXPECT_EQ(0u, c.records().back().text.rfind("Closing connection: " + text, 0)) << describe(c);
  c.expectClosed();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
    machine.emplace();
  }
  // A failed test shows what the agent logged, so that a rare failure can be
  // read from the one run that had it.
  void TearDown() override {
    if (!HasFailure() || !machine) return;
    std::cout << "--- agent log\n" << machine->log();
    if (agent) std::cout << "--- agent output\n" << agent->output();
  }

  std::filesystem::path configDir() const { return machine->programDir() / "config"; }
  std::filesystem::path serverAllowDir() const { return configDir() / "server.allow"; }
  std::filesystem::path backupAllowDir() const { return machine->programDir() / "db" / "backup.allow"; }
  std::set<std::string> backupAllowFiles() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(backupAllowDir()))
      names.insert(e.path().filename().string());
    return names;
  }

  // Both allow directories, the test server's key in server.allow under `name`.
  void allowServer(const std::string& name = "backup-server") const {
    serverKeys().writeAllowFile(serverAllowDir().string(), name);
    std::filesystem::create_directories(backupAllowDir());
  }
  void addConfig(const std::string& line) const {
    std::ofstream(machine->configFile(), std::ios::app) << line << "\n";
  }

  // The machine of `make run` (tools/default-machine): one disk, C: on its
  // 256 MiB NTFS partition, the change-tracking device enabled.
  void buildDefaultMachine() const {
    const std::filesystem::path script =
        std::filesystem::path(KESTRAD_SOURCE_DIR) / "tools" / "default-machine";
    const auto built = machine->run({script.string(), kmachineBinary().string(), machine->root().string()});
    ASSERT_EQ(built.status, 0) << built.output;
  }

  // Runs a kmachine command on the machine; it must succeed.
  void kmachine(const std::vector<std::string>& args) const {
    const auto o = machine->kmachine(args);
    ASSERT_EQ(o.status, 0) << o.output;
  }

  void start(const std::vector<std::string>& args = {}) {
    agent.emplace(machine->startConsole(args));
    ASSERT_TRUE(waitUntil([&] { return listening(machine->localPort()) || !agent->running(); }))
        << machine->log();
    ASSERT_TRUE(agent->running()) << agent->output();
  }

  std::unique_ptr<peer::Client> connect(const peer::ServerKeys& keys = serverKeys()) const {
    return std::make_unique<peer::Client>(machine->localPort(), keys);
  }
  // A connection that has passed the handshake.
  std::unique_ptr<peer::Client> session() const {
    auto c = connect();
    EXPECT_EQ(peer::HandshakeOutcome::SessionUp, c->authenticate()) << describe(c->connection());
    return c;
  }

  // One session with an echo, so that the agent's keys are made and the
  // server has proved its key; it ends without an error.
  void makeKeys() const {
    auto c = session();
    ASSERT_EQ(peer::PROT_ECHO_REPLY, peer::echo(c->session()));
    c->session().finish();
  }
  // One try of the allowed server: true when it had a session and an echo
  // within `timeout` for each read.
  bool echoServed(std::chrono::milliseconds timeout) const {
    try {
      peer::Client c(machine->localPort(), serverKeys(), "127.0.0.1", timeout);
      if (c.authenticate() != peer::HandshakeOutcome::SessionUp || peer::echo(c.session()) != peer::PROT_ECHO_REPLY)
        return false;
      c.session().finish();
      return true;
    } catch (const peer::Error&) {
      return false;
    }
  }

  // Runs each client's handshake and an echo on a thread of its own: how
  // many were served.
  static int servedTogether(std::vector<std::unique_ptr<peer::Client>>& clients) {
    std::atomic<int> served{0};
    std::vector<std::thread> sessions;
    for (auto& client : clients)
      sessions.emplace_back([&client, &served] {
        try {
          if (client->authenticate() == peer::HandshakeOutcome::SessionUp &&
              peer::echo(client->session()) == peer::PROT_ECHO_REPLY)
            ++served;
        } catch (const peer::Error&) {
        }
      });
    for (auto& t : sessions) t.join();
    return served;
  }

  std::optional<Machine> machine;
  std::optional<Background> agent;
};

}  // namespace e2e
