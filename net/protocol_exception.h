// A failure of the peer's side of the exchange, raised with a fixed text of
// the protocol: the one kind of error text a peer that has not proved its key
// is shown, without the source location.
#pragma once

#include "winutil/exceptions.h"

#include <string>

namespace Net {

class ProtocolException : public winutil::AgentException {
 public:
  ProtocolException(const std::string& message, const std::string& funcsig, int line)
      : winutil::AgentException(message, funcsig, line), bare(message) {}

  // The text without its location.
  const std::string& bareText() const { return bare; }

 private:
  std::string bare;
};

}  // namespace Net
