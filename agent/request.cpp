// Request dispatch: one encrypted envelope per request, its first 32-bit
// value selecting the request class.
#include "net/request.h"

#include "agent/small_requests.h"
#include "engine/backup_request.h"
#include "engine/file_restore_request.h"
#include "engine/partition_backup_request.h"
#include "engine/partition_list_request.h"
#include "engine/partition_restore_request.h"
#include "engine/restore_request.h"
#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <map>

namespace {

using Runner = void (*)(EncryptedMessage&);

// Builds the request over the message, runs it and destroys it.
template <class R>
void runRequest(EncryptedMessage& message) {
  // Built after the dispatcher has read the request code, so the request sees the envelope from
  // the next value on.
  R request(message);
  request.execute();
}

// Maps each request code to the runner of its class. A code not listed here ends handleRequests
// with a protocol error.
std::map<std::uint32_t, Runner> dispatchTable() {
  return {
      {Net::PROT_SERVER_INFO, runRequest<ServerInfoRequest>},
      {Net::PROT_ECHO, runRequest<EchoRequest>},
      {Net::PROT_KEYS_GET, runRequest<KeysGetRequest>},
      {Net::PROT_AUTH_SERVER_LIST, runRequest<AuthServerListRequest>},
      {Net::PROT_BACKUP, runRequest<BackupRequest>},
      {Net::PROT_RESTORE, runRequest<RestoreRequest>},
      {Net::PROT_FILE_RESTORE, runRequest<FileRestoreRequest>},
      {Net::PROT_PARTITION_BACKUP, runRequest<PartitionBackupRequest>},
      {Net::PROT_PARTITION_RESTORE, runRequest<PartitionRestoreRequest>},
      {Net::PROT_PARTITION_LIST, runRequest<PartitionListRequest>},
  };
}

}  // namespace

// Requests run one after another on the calling thread. An unknown code, or any exception from a
// request, leaves the loop by throwing, so the connection ends without a reply to that request.
void Request::handleRequests(Net::ServerSocket& socket) {
  const std::map<std::uint32_t, Runner> table = dispatchTable();
  for (;;) {
    Net::Code code;
    socket >> code;
    if (code == Net::PROT_FINISHED) {
      winutil::Logger::instance()->log(winutil::INFO)
          << "Requests finished successfully, closing connection";
      return;
    }
    // Other plain codes (keep-alives) between requests are skipped.
    if (code != Net::PROT_ENCRYPTED_MESSAGE) continue;

    // The envelope is received before its first value is read, and this same message object is
    // handed to the request, which reads on from there.
    EncryptedMessage message(socket);
    message.receive();
    std::uint32_t requestCode;
    message >> requestCode;
    const auto runner = table.find(requestCode);
    if (runner == table.end())
      throw winutil::AgentException("Protocol error.  Unrecognized encrypted request code (0x" +
                                        Net::hex(requestCode) + ")",
                                    WINUTIL_LOCATION);
    // The runner builds the request over the message, runs it and destroys it before the next code
    // is read from the socket.
    runner->second(message);
  }
}
