// Bytes from the operating system's secure random generator.
#pragma once

#include <cstddef>
#include <string>

namespace Net {

// `count` random bytes; raises an AgentException when the generator fails.
std::string secureRandomBytes(std::size_t count);

}  // namespace Net
