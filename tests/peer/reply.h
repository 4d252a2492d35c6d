// The agent's reply envelopes that hold only a code.
#pragma once

#include "peer/session.h"

#include <cstdint>

namespace peer {

// The code of the next reply envelope; PROT_ERROR when the agent sent that
// plain code instead.
uint32_t readReplyCode(Session& session);

}  // namespace peer
