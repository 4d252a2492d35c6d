// Key and key-file checks raise an AgentException that carries no source location.
#pragma once

#include "winutil/exceptions.h"

#include <string>

class KeyException : public winutil::AgentException {
 public:
  explicit KeyException(std::string message) : winutil::AgentException(std::move(message)) {}
};

// A file or directory of the agent's own could not be read or made; the
// text is that of the failure. The error is the agent's, not the peer's.
class OwnFileException : public winutil::AgentException {
 public:
  explicit OwnFileException(std::string message) : winutil::AgentException(std::move(message)) {}
};

// A key file of the agent's own could not be read or made.
class KeyFileException : public OwnFileException {
 public:
  explicit KeyFileException(std::string message) : OwnFileException(std::move(message)) {}
};
