/*
 * Answers a test request by sending an echo reply in the cleared message.
 */
#include "agent/small_requests.h"

#include "winutil/logger.h"

void EchoRequest::execute() {
  winutil::Logger::instance()->log(winutil::INFO) << "Test received, sending reply";
  message.clear();
  message << Net::PROT_ECHO_REPLY;
  message.send();
}
