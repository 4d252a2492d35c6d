#include "agent/connection.h"

#include "agent/banner.h"
#include "agent/pre_authentication_log.h"
#include "net/key_exception.h"
#include "net/message.h"
#include "net/request.h"
#include "net/server_socket.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

#include <chrono>

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// 1 when the server was refused or ended the session, 0 after its requests.
// Until the server has authenticated, the whole exchange is bounded by the
// network time-out; the connection holds its place among the pending ones
// until the server has proved its key.
int serve(Net::ServerSocket& connection, Net::TcpSocket& socket, PendingAuthentications::Place& place,
          PreAuthenticationLog::Mark& unproven) {
  socket.limitExchange(std::chrono::seconds(theAgentOptions->timeout));
  const auto options = theAgentOptions;
  socket.checkWanted();
  if (options->ipAuthentication && !options->recovery && !connection.isServerIpAllowed()) {
    log(winutil::WARN) << "Rejecting backup server (" << socket.getPeerAddress()
                       << ") since it is not in our allow list";
    connection << Net::PROT_REJECTED;
    return 1;
  }
  const auto keyAllowed = [&unproven, &place](const std::string& allowFile) {
    unproven.keyAllowed(allowFile);
    place.keyAllowed(allowFile);
  };
  const auto proven = [&place] {
    place.proven();
    PreAuthenticationLog::proven();
  };
  if (connection.authenticate(keyAllowed, proven) != 0) return 1;
  socket.endExchangeLimit();
  log(winutil::INFO) << agentBanner();
  Request::handleRequests(connection);
  return 0;
}

}  // namespace

int handleConnection(std::shared_ptr<Net::TcpSocket> socket, std::shared_ptr<PendingAuthentications::Place> place) {
  platform::process().enterApartment();
  winutil::Logger::instance()->setNetLogger(std::make_shared<winutil::NetLogger>());
  PreAuthenticationLog::Mark unproven(PreAuthenticationLog::instance(), socket->getPeerAddress());
  int result = 0;
  try {
    Net::ServerSocket connection(*socket);
    result = serve(connection, *socket, *place, unproven);
  } catch (const std::exception& e) {
    // The agent itself ended a connection whose place went to a newcomer;
    // the accept loop logs that.
    if (!place->gaveWay()) {
      // A failure of the agent's own files is not the peer's.
      const bool own = dynamic_cast<const OwnFileException*>(&e) != nullptr;
      (own ? winutil::Logger::instance()->logOwn(winutil::ERROR) : log(winutil::ERROR))
          << "Closing connection: " << e.what();
      // The ERROR record goes out directly ahead of the code; a failed send is ignored.
      Net::ShortMessage(*socket) << Net::PROT_ERROR;
    }
  }
  // Once its socket is closed the place must no longer end it.
  place->release();
  socket->close();
  platform::process().leaveApartment();
  winutil::Logger::instance()->setNetLogger(nullptr);
  return result;
}
