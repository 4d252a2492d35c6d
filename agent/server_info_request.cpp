/*
 * Reads and discards the server's information items, one envelope each, until the end item; any
 * other item code ends the request with an exception.
 */
#include "agent/small_requests.h"

#include "winutil/exceptions.h"

void ServerInfoRequest::execute() {
  for (;;) {
    message.getSocket().expectCode(Net::PROT_ENCRYPTED_MESSAGE);
    message.receive();
    std::uint32_t item;
    message >> item;
    switch (item) {
      case Net::PROT_SERVER_INFO_END:
        return;
      case Net::PROT_SERVER_INFO_STRING1:
      case Net::PROT_SERVER_INFO_STRING2: {
        std::string unused;
        message >> unused;
        break;
      }
      default:
        throw winutil::AgentException("Uknown server info code (0x" + Net::hex(item) + ")",
                                      WINUTIL_LOCATION);
    }
  }
}
