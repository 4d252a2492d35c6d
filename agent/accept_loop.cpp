#include "agent/accept_loop.h"

#include "agent/pre_authentication_log.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

#include <chrono>
#include <string>
#include <system_error>

namespace {

constexpr auto acceptWait = std::chrono::seconds(3);
constexpr auto shortagePause = std::chrono::milliseconds(1000);

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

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

}  // namespace

void acceptConnections(Net::TcpListener& listener, ConnectionThreads& threads) {
  PendingAuthentications pending;
  ConditionLog acceptShortage;
  ConditionLog threadShortage;
  PreAuthenticationLog& unproven = PreAuthenticationLog::instance();
  while (serviceRunning) {
    threads.reap();
    const auto wait = unproven.flush(acceptWait);
    if (!listener.waitForConnection(wait)) continue;
    try {
      std::shared_ptr<Net::TcpSocket> socket = listener.accept();
      acceptShortage.end();
      const std::string source = socket->getPeerAddress();
      // A place that gives way ends its connection: the thread's waits on
      // it end at once, it starts nothing more, and it closes it.
      const std::weak_ptr<Net::TcpSocket> abandoned = socket;
      PendingAuthentications::Entry entry = pending.enter(source, [abandoned] {
        if (const auto s = abandoned.lock()) s->abandon();
      });
      if (entry.displaced) unproven.gaveWay(*entry.displaced);
      threads.start(std::move(socket), std::move(entry.place));
      threadShortage.end();
    } catch (const Net::SocketShortageException& e) {
      pauseAfterShortage(acceptShortage, e.what());
    } catch (const std::system_error& e) {
      pauseAfterShortage(threadShortage, std::string("failed to start a connection thread: ") + e.what());
    }
  }
}
