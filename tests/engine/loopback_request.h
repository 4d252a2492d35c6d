// One request served in-process over a loopback connection whose other end
// is the test backup server: the agent side reads one envelope, builds the
// request class for it and runs it on its own thread, with a network log
// buffer installed as on a connection thread.
#pragma once

#include "loopback_link.h"

#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "platform/fake/fake_process.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/crypto_providers.h"
#include "winutil/logger.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>

class LoopbackRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winutil::loadCryptoProviders();
    base = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("request-%%%%%%%%");
    boost::filesystem::create_directories(base);
    theAgentOptions = std::make_shared<AgentOptions>(base.string());

    connect();
  }

  // A platform for the request's services; connections need its process.
  static std::unique_ptr<platform::Platform> newPlatform() {
    auto p = std::make_unique<platform::Platform>();
    p->process = std::make_shared<platform::FakeProcess>();
    return p;
  }

  // A fresh connection (the agent side of the last one must have ended).
  void connect() {
    if (agent.valid()) agent.wait();
    session_.reset();
    connection.reset();
    agentSocket.reset();
    peerConnection.reset();
    listener = std::make_unique<Net::TcpListener>();
    ASSERT_NO_FATAL_FAILURE(openLoopback(*listener, peerConnection, agentSocket));
    connection = std::make_unique<Net::ServerSocket>(*agentSocket);
    backupKey = boost::make_shared<KeyMsg>(1, 128);
    connection->setBackupKey(backupKey);
    session_ = std::make_unique<peer::Session>(*peerConnection, serverCopy(connection->getSessionKey()));
  }

  void TearDown() override {
    if (agent.valid()) agent.wait();
    platform::install(nullptr);
    theAgentOptions.reset();
    boost::filesystem::remove_all(base);
  }

  // Starts the agent side: one envelope, then R over it. The future holds
  // the text the request raised, "" when it returned.
  template <class R>
  void serveOne() {
    agent = std::async(std::launch::async, [this] {
      winutil::Logger::instance()->setNetLogger(std::make_shared<winutil::NetLogger>());
      std::string error;
      try {
        Net::Code code;
        *connection >> code;
        EncryptedMessage message(*connection);
        message.receive();
        std::uint32_t requestCode = 0;
        message >> requestCode;
        R request(message);
        request.execute();
      } catch (const std::exception& e) {
        error = e.what();
        // As the connection's error path: the error code, then no more.
        *connection << Net::PROT_ERROR;
        ::shutdown(agentSocket->getDescriptor(), SHUT_WR);
      }
      winutil::Logger::instance()->setNetLogger(nullptr);
      return error;
    });
  }

  // The text the request raised, "" when it returned. A failed request
  // has sent PROT_ERROR and ended its sending side.
  std::string outcome() { return agent.get(); }

  // True when the server received a log record containing `text`.
  bool logged(const std::string& text) const {
    for (const auto& r : peerConnection->records())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string records() const {
    std::string out;
    for (const auto& r : peerConnection->records()) out += r.level() + " " + r.text + "\n";
    return out;
  }

  peer::SessionKey serverBackupKey() const { return serverCopy(*backupKey); }

  boost::filesystem::path base;
  std::unique_ptr<Net::TcpListener> listener;
  std::unique_ptr<peer::Connection> peerConnection;
  std::unique_ptr<Net::TcpSocket> agentSocket;
  std::unique_ptr<Net::ServerSocket> connection;
  boost::shared_ptr<KeyMsg> backupKey;
  std::unique_ptr<peer::Session> session_;
  std::future<std::string> agent;
};
