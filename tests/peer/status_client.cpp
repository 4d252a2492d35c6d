/*
 * Reads one status message: the PROT_STATUS code, then its 32-bit flag.
 */
#include "peer/status_client.h"

#include "peer/codes.h"

namespace peer {

uint32_t StatusClient::readFlag() {
    connection_.expectCode(PROT_STATUS);
    return connection_.readU32();
}

}  // namespace peer
