/*
 * Defines the constructors of the three stream-ending exceptions, each passing its message to
 * std::runtime_error.
 */
#include "qon/exceptions.h"

namespace qon {

pc_exception::pc_exception(const std::string& message) : std::runtime_error(message) {}

abort_exception::abort_exception(const std::string& message) : std::runtime_error(message) {}

timeout_exception::timeout_exception(const std::string& message) : std::runtime_error(message) {}

}  // namespace qon
