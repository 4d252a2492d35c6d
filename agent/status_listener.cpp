/*
 * Serves the local status port. One listener thread accepts loopback clients and gives each its
 * own thread. Each session then pushes the backup flag whenever BackupActivity reports a change or
 * the wait runs out. Every loop polls serviceRunning, so clearing it ends them within one accept
 * wait or one change wait.
 */
#include "agent/status_listener.h"

#include "agent/thread_group.h"
#include "net/backup_activity.h"
#include "net/message.h"
#include "winutil/logger.h"
#include "winutil/service_state.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>


namespace {

constexpr auto acceptWait = std::chrono::seconds(3);

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

void limitSends(const Net::TcpSocket& socket, std::chrono::milliseconds limit) {
  timeval wait{};
  // Example: 5000 ms gives tv_sec 5 and tv_usec 0; 1500 ms would give 1 and 500000.
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(socket.getDescriptor(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

}  // namespace

void statusListenerThread() {
  try {
    Net::TcpListener listener;
    listener.bind(htonl(INADDR_LOOPBACK), statusPort);
    listener.listen();
    serveStatusClients(listener);
  } catch (const std::exception& e) {
    log(winutil::ERROR) << e.what();
  }
}

void serveStatusClients(Net::TcpListener& listener) {
  ThreadGroup clients;
  try {
    while (serviceRunning) {
      clients.reap();
      // Waits at most 3 s, so a cleared running flag is seen within that time even when no client
      // arrives.
      if (!listener.waitForConnection(acceptWait)) continue;
      std::shared_ptr<Net::TcpSocket> client = listener.accept();
      if (client) clients.start([client]() mutable { statusSession(std::move(client)); });
    }
  } catch (const std::exception& e) {
    log(winutil::ERROR) << e.what();
  }
  listener.close();
  // Joining only after the listener is closed means no new session can start while the group is
  // joined.
  clients.joinAll();
}

void statusSession(std::shared_ptr<Net::TcpSocket> socket, std::chrono::milliseconds sendLimit,
                   std::chrono::milliseconds changeWait) {
  limitSends(*socket, sendLimit);
  BackupActivity& activity = BackupActivity::instance();
  bool active = activity.isActive();
  try {
    while (serviceRunning) {
      Net::ShortMessage status(*socket);
      status << Net::PROT_STATUS << std::uint32_t{active ? 1u : 0u};
      status.flush();
      // The flag sent next is whatever waitForChange returns, whether it returned on a change or
      // on timeout.
      active = activity.waitForChange(changeWait);
    }
  } catch (const std::exception&) {
    // The client went away or stopped reading: this session ends.
  }
}
