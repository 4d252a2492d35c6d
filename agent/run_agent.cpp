/*
 * Runs the agent from start to stop. It handles options, starts the filter interface, crypto and
 * logging, then the status listener, the server listener and the accept loop. A stop sequence then
 * joins every thread and sets agentStopped. All threads started here, for status and for
 * connections, belong to one ThreadGroup owned by runAgent, so a single joinAll waits for both.
 * Any exception up to the end of the accept loop is logged and makes the result false, and the
 * stop sequence runs in either case.
 */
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

#include "agent/accept_loop.h"
#include "agent/banner.h"
#include "agent/connection.h"
#include "agent/options.h"
#include "agent/pre_authentication_log.h"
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

constexpr auto listenerRetryPause = std::chrono::milliseconds(2000);

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// Creates the log directory, one level only; an existing one is fine.
void createLogDirectory() {
  const std::filesystem::path dir = platform::files().hostPath(theAgentOptions->getLogDir());
  std::error_code ec;
  // Succeeds when the directory was made, or when nothing was made and no error was set because it
  // was there already. A missing parent is an error, since only the last level is created.
  if (std::filesystem::create_directory(dir, ec) || !ec) return;
  throw std::filesystem::filesystem_error("create_directory", dir, ec);
}

void startStatusListener(ThreadGroup& agentThreads) { agentThreads.start(statusListenerThread); }

// Serves accepted connections on threads of the agent's group.
class AgentConnectionThreads : public ConnectionThreads {
 public:
  explicit AgentConnectionThreads(ThreadGroup& group) : group(group) {}
  void reap() override { group.reap(); }
  // The place is moved into a shared_ptr because the thread body is stored in a std::function,
  // which needs a copyable callable; a lambda capturing a unique_ptr would be move-only.
  void start(std::shared_ptr<Net::TcpSocket> socket, std::unique_ptr<PendingAuthentications::Place> place) override {
    std::shared_ptr<PendingAuthentications::Place> held = std::move(place);
    group.start([socket, held]() mutable { handleConnection(std::move(socket), std::move(held)); });
  }

 private:
  ThreadGroup& group;
};

// Runs on every path out of runAgent.
void stopAgent(ThreadGroup& agentThreads) {
  // Cleared first, so the loops that poll the running flag end and joinAll can return.
  serviceRunning = 0;
  try {
    agentThreads.joinAll();
    PreAuthenticationLog::instance().flushAll();
    platform::process().leaveApartment();
    theFilterInterface.StopMonitor();
  } catch (const std::exception& e) {
    // The finished flag must still be set: the control handler waits for it.
    log(winutil::ERROR) << e.what();
  }
  agentStopped = 1;
}

}  // namespace

// _Exit runs no atexit handlers and destroys no static object, so the C++ streams and, through
// fflush(nullptr), every C output stream are flushed by hand first.
void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void initAgent() {
  // Ends the process rather than throwing, so no stop sequence runs and agentStopped is never set
  // on this path.
  if (!theFilterInterface.Open()) endProcess(1);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  winutil::loadCryptoProviders();
  createLogDirectory();
  winutil::Logger::instance()->setFileLogger(std::make_shared<winutil::FileLogger>(theAgentOptions->getLogFile()));
  theFilterInterface.StartMonitor();
}

// Binds address 0, every local interface, on the configured port. Outside recovery mode the first
// failure goes straight to runAgent; in recovery mode it retries every 2000 ms until the running
// flag is cleared.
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

bool runAgent(int argc, const char* const argv[]) {
  ThreadGroup agentThreads;
  bool stoppedCleanly = true;
  try {
    log(winutil::INFO) << "Unable to set default name check option";
    log(winutil::INFO) << agentBanner();
    handleOptions(argc, argv);
    initAgent();
    platform::process().enterApartment();
    platform::process().secureProcess();
    startStatusListener(agentThreads);
    std::shared_ptr<Net::TcpListener> listener = createListener();
    AgentConnectionThreads connectionThreads(agentThreads);
    acceptConnections(*listener, connectionThreads);
    // Reached only when acceptConnections returns normally; on an exception the listener is
    // released by its shared_ptr instead.
    listener->close();
  } catch (const std::exception& e) {
    log(winutil::ERROR) << e.what();
    stoppedCleanly = false;
  }
  // Runs after both the normal and the failing path, so the control handler waiting on
  // agentStopped is always released.
  stopAgent(agentThreads);
  return stoppedCleanly;
}
