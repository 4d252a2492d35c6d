// Key and key-file checks raise an AgentException that carries no source location.
#pragma once

#include "winutil/exceptions.h"

#include <string>

class KeyException : public winutil::AgentException {
 public:
  explicit KeyException(std::string message) : winutil::AgentException(std::move(message)) {}
};

// A key file of the agent's own could not be read or made; the text is that
// of the failure.
class KeyFileException : public winutil::AgentException {
 public:
  explicit KeyFileException(std::string message) : winutil::AgentException(std::move(message)) {}
};
