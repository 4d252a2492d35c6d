#include "agent/run_agent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <string>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>

#include "agent/banner.h"
#include "agent/connection.h"
#include "agent/options.h"
#include "agent/pending_authentications.h"
#include "agent/service.h"
#include "agent/status_listener.h"
#include "agent/thread_group.h"
#include "net/socket.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "volume/filter_interface.h"
#include "winutil/agent_options.h"
#include "winutil/crypto_providers.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

namespace {

constexpr auto acceptWait = std::chrono::seconds(3);
constexpr auto listenerRetryPause = std::chrono::milliseconds(2000);
constexpr auto shortagePause = std::chrono::milliseconds(1000);

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// Creates the log directory, one level only; an existing one is fine.
void createLogDirectory() {
  const std::filesystem::path dir = platform::files().hostPath(theAgentOptions->getLogDir());
  std::error_code ec;
  if (std::filesystem::create_directory(dir, ec) || !ec) return;
  throw std::filesystem::filesystem_error("create_directory", dir, ec);
}

void startStatusListener(ThreadGroup& agentThreads) { agentThreads.start(statusListenerThread); }

// Serves one accepted connection on a thread of the agent's group.
void startConnection(ThreadGroup& agentThreads, std::unique_ptr<Net::TcpSocket> socket,
                     std::unique_ptr<PendingAuthentications::Place> place) {
  std::shared_ptr<Net::TcpSocket> connection = std::move(socket);
  std::shared_ptr<PendingAuthentications::Place> held = std::move(place);
  agentThreads.start([connection, held]() mutable { handleConnection(std::move(connection), std::move(held)); });
}

// A condition logged when it begins and not again until it has ended.
class ConditionLog {
 public:
  void begin(unsigned level, const std::string& text) {
    if (!on) log(level) << text;
    on = true;
  }
  void end() { on = false; }

 private:
  bool on = false;
};

// Out of descriptors, memory or threads: the connection is dropped and the
// loop accepts again after a pause.
void pauseAfterShortage(ConditionLog& shortage, const std::string& text) {
  shortage.begin(winutil::ERROR, text);
  platform::process().sleepFor(shortagePause);
}

// Finished connection threads are joined at every turn, so an idle agent
// holds none. A connection beyond the pending ones that may wait for their
// server to authenticate is closed at once.
void acceptConnections(Net::TcpListener& listener, ThreadGroup& agentThreads) {
  PendingAuthentications pending;
  ConditionLog shortage;
  ConditionLog crowded;
  while (serviceRunning) {
    agentThreads.reap();
    if (!listener.waitForConnection(acceptWait)) continue;
    std::unique_ptr<PendingAuthentications::Place> place = pending.enter();
    try {
      std::unique_ptr<Net::TcpSocket> socket = listener.accept();
      shortage.end();
      if (!place) {
        crowded.begin(winutil::WARN, "Closing new connections: " + std::to_string(PendingAuthentications::defaultCapacity) +
                                         " connections are waiting for their server to authenticate");
        continue;
      }
      crowded.end();
      startConnection(agentThreads, std::move(socket), std::move(place));
    } catch (const Net::SocketShortageException& e) {
      pauseAfterShortage(shortage, e.what());
    } catch (const std::system_error& e) {
      pauseAfterShortage(shortage, std::string("failed to start a connection thread: ") + e.what());
    }
  }
}

// Runs on every path out of runAgent.
void stopAgent(ThreadGroup& agentThreads) {
  serviceRunning = 0;
  try {
    agentThreads.joinAll();
    platform::process().leaveApartment();
    theFilterInterface.StopMonitor();
  } catch (const std::exception& e) {
    // The finished flag must still be set: the control handler waits for it.
    log(winutil::ERROR) << e.what();
  }
  agentStopped = 1;
}

}  // namespace

void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void initAgent() {
  if (!theFilterInterface.Open()) endProcess(1);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  winutil::loadCryptoProviders();
  createLogDirectory();
  winutil::Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(theAgentOptions->getLogFile()));
  theFilterInterface.StartMonitor();
}

std::shared_ptr<Net::TcpListener> createListener() {
  for (;;) {
    try {
      auto listener = std::make_shared<Net::TcpListener>();
      listener->bind(0, theAgentOptions->localPort);
      listener->listen();
      return listener;
    } catch (const std::exception&) {
      if (!theAgentOptions->recovery) throw;
      log(winutil::WARN) << "Failed to start listening socket.  Retrying..";
      platform::process().sleepFor(listenerRetryPause);
      // A stop request ends the start-up with the last error.
      if (!serviceRunning) throw;
    }
  }
}

void runAgent(int argc, const char* const argv[]) {
  ThreadGroup agentThreads;
  try {
    log(winutil::INFO) << "Unable to set default name check option";
    log(winutil::INFO) << agentBanner();
    handleOptions(argc, argv);
    initAgent();
    platform::process().enterApartment();
    platform::process().secureProcess();
    startStatusListener(agentThreads);
    std::shared_ptr<Net::TcpListener> listener = createListener();
    acceptConnections(*listener, agentThreads);
    listener->close();
  } catch (const std::exception& e) {
    log(winutil::ERROR) << e.what();
  }
  stopAgent(agentThreads);
}
