#include "agent/connection.h"

#include "agent/banner.h"
#include "agent/pre_authentication_log.h"
#include "net/key_exception.h"
#include "net/message.h"
#include "net/protocol_exception.h"
#include "net/request.h"
#include "net/server_socket.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

#include <chrono>

namespace {

winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->log(level); }

// The text of `e` that a server which has not proved its key is shown: the
// fixed texts of the protocol, without their location; "" for any other
// failure, whose text may hold the agent's paths, files or state.
std::string shownBeforeProof(const std::exception& e) {
  if (const auto* protocol = dynamic_cast<const Net::ProtocolException*>(&e)) return protocol->bareText();
  if (dynamic_cast<const winutil::ShutdownException*>(&e)) return e.what();
  return "";
}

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
    connection.reject("Rejecting backup server (" + socket.getPeerAddress() + ") since it is not in our allow list");
    return 1;
  }
  const auto keyAllowed = [&unproven, &place](const std::string& allowFile) {
    unproven.keyAllowed(allowFile);
    place.keyAllowed(allowFile);
  };
  const auto proven = [&place] {
    place.proven();
    PreAuthenticationLog::proven();
    winutil::Logger::instance()->getNetLogger()->proven();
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
  // What the thread logs reaches the server only once it has proved its key.
  const auto records = std::make_shared<winutil::NetLogger>();
  records->withhold();
  winutil::Logger::instance()->setNetLogger(records);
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
      if (records->withholding()) {
        const std::string shown = shownBeforeProof(e);
        if (!shown.empty()) records->show(winutil::ERROR, "Closing connection: " + shown);
      }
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
