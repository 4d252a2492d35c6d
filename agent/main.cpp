// kestrad: the backup agent. Runs as the service "kestrad" when the service
// manager started it, else in the foreground until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <thread>

#include "agent/run_agent.h"
#include "agent/service.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

namespace {

// SIGINT and SIGTERM, blocked in every thread and taken by one waiter that
// asks the agent to stop.
class ConsoleStop {
 public:
  ConsoleStop() {
    // A shell starts background jobs with SIGINT ignored; an ignored signal
    // is discarded even while blocked, so take both back first.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      int received = 0;
      sigwait(&signals_, &received);
      serviceRunning = 0;
    });
  }
  // Wakes the waiter when the agent ended on its own.
  ~ConsoleStop() {
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

 private:
  sigset_t signals_;
  std::thread waiter_;
};

}  // namespace

int main(int argc, char* argv[]) {
  // A console or socket whose reader went away fails the write instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Every thread that allocates would get a heap arena of its own, holding
  // on to what it freed: a few shared arenas keep the resident set flat.
  ::mallopt(M_ARENA_MAX, 4);
  winutil::Logger::instance()->setSystemLogger(std::make_unique<winutil::WindowsSystemLogger>(service::name));
  // A service has no terminal whose hang-up could end it; in a console the
  // hang-up does as it did.
  const auto hangUp = ::signal(SIGHUP, SIG_IGN);
  if (platform::serviceHost().runDispatcher(service::name, ServiceMain)) return 0;
  ::signal(SIGHUP, hangUp);
  ConsoleStop consoleStop;
  // In a console a failed start tells the shell.
  return runAgent(argc, argv) ? 0 : 1;
}
