#include "peer/status_client.h"

#include "peer/codes.h"
#include "peer/errors.h"

namespace peer {

uint32_t StatusClient::readFlag() {
    connection_.expectCode(PROT_STATUS);
    return connection_.readU32();
}

bool StatusClient::waitForFlag(uint32_t flag, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (readFlag() == flag) return true;
        } catch (const TimeoutError&) {
            return false;
        }
    }
    return false;
}

}  // namespace peer
